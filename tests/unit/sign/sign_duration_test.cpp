// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "sign/duration.hpp"
#include "sign/sign_app.hpp"

namespace {

using namespace std::chrono_literals;

// Checks the small input helpers behind signing: durations, comma-separated lists, the permissions
// a host claim may grant, and the choice of the stamp script. The parsing and permission tests run
// tables in which a null error means success; otherwise the whole message must match.
TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
    const char* error;  // nullptr: success
  };
  // After trimming, the leading digits and dots form the number and all the rest is the unit, in
  // either case. So "1h30m" has the unit "h30m", "1 d" keeps its blank, and "-1h" has no number at
  // all. "1.0000000005s" is 1000000000.5 ns and loses the half. 999999999 years exceed the roughly
  // 292 years that fit in 64-bit nanoseconds.
  const Case cases[] = {
      {"1y", 365 * 24h, nullptr},
      {"36h", 36h, nullptr},
      {"0.5d", 12h, nullptr},
      {"30d", 30 * 24h, nullptr},
      {"0s", 0s, nullptr},
      {" 90Minutes ", 90min, nullptr},
      {"2YEARS", 2 * 365 * 24h, nullptr},
      {"1.5.2h", 90min, nullptr},  // longest valid leading number
      {".5m", 30s, nullptr},
      {"1.0000000005s", 1000000000ns, nullptr},  // truncated towards zero
      {"", 0s, "empty"},
      {"   ", 0s, "empty"},
      {"90", 0s, "bad format: 90"},
      {"h", 0s, "bad format: h"},
      {"-1h", 0s, "bad format: -1h"},
      {"2w", 0s, "unknown unit: w"},
      {"1 d", 0s, "unknown unit:  d"},
      {"1h30m", 0s, "unknown unit: h30m"},
      {"..h", 0s, "bad number: .."},
      {"999999999y", 0s, "out of range: 999999999y"},
  };
  for (const auto& c : cases) {
    auto got = pb::sign::parseDuration(c.text);
    if (c.error) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->count(), c.want.count()) << c.text;
    }
  }
}

TEST(SplitCSV, TrimsAndDropsEmptyItems) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pb::sign::splitCSV(" a, b ,,c "), (V{"a", "b", "c"}));
  EXPECT_EQ(pb::sign::splitCSV(",,,"), V{});
  EXPECT_EQ(pb::sign::splitCSV(""), V{});
  EXPECT_EQ(pb::sign::splitCSV("b,a"), (V{"b", "a"}));
}

TEST(HostClaimGrants, OnlyHostTierPasses) {
  struct Case {
    std::vector<std::string> names;
    const char* error;  // nullptr: accepted
  };
  // Names are checked in order and the first bad one is reported: in the last row "shell" is named
  // and "root" is not. Matching is case-sensitive, and an empty list is accepted.
  const Case cases[] = {
      {{"modify-system-files", "bind-host-fs"}, nullptr},
      {{"host-network-stack", "kernel-modules"}, nullptr},
      {{}, nullptr},
      {{"net-admin"}, "host-claim 只能授 host 档权限，net-admin 是 network 档"},
      {{"network-host"}, "host-claim 只能授 host 档权限，network-host 是 basic 档"},
      {{"root"}, "未知权限: root"},
      {{"Bind-Host-FS"}, "未知权限: Bind-Host-FS"},
      {{"bind-host-fs", "shell", "root"}, "host-claim 只能授 host 档权限，shell 是 basic 档"},
  };
  for (const auto& c : cases) {
    auto status = pb::sign::checkHostGrants(c.names);
    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    } else {
      EXPECT_TRUE(status) << status.error().message();
    }
  }
}

TEST(StampScript, LookupOrder) {
  // The first path wins when it exists. A missing or null first path falls through to the default.
  EXPECT_EQ(pb::sign::findStampScript("/bin/sh", "/no/such/default"), "/bin/sh");
  EXPECT_EQ(pb::sign::findStampScript("/no/such/env", "/bin/true"), "/bin/true");
  EXPECT_EQ(pb::sign::findStampScript(nullptr, "/bin/true"), "/bin/true");
}

}  // namespace
