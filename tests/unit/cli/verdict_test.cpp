// SPDX-License-Identifier: Apache-2.0
#include "cli/verdict.hpp"

#include <gtest/gtest.h>

namespace pb::cli {
namespace {

using Json = nlohmann::ordered_json;

// Checks how a verdict is drawn from an audit report: which flags are read from it, which
// disagreements count, and what exit status, JSON and JUnit text follow. A report without network
// data, with a null in its place or without a flags list yields no network flags. The first two
// tests feed JSON to networkFlags and reportFlags, while the last fills a Verdict by hand and adds
// one finding at a time.
TEST(VerdictTest, NetworkFlagsAreReadWhereverTheReportHasThem) {
  EXPECT_TRUE(networkFlags(Json{{"audit_divergence", Json::array()}}).empty());
  EXPECT_TRUE(networkFlags(Json{{"network", nullptr}}).empty());
  EXPECT_TRUE(networkFlags(Json{{"network", {{"connections", Json::array()}}}}).empty());
  // The report's own shape, and any other a flag may take.
  const Json report{{"network",
                     {{"flags",
                       {{{"kind", "hard_coded_address"},
                         {"destination", "203.0.113.9"},
                         {"count", 3},
                         {"first", "2027-01-04T20:00:00Z"},
                         {"last", "2027-01-04T20:00:09Z"}},
                        "203.0.113.9:443 not declared",
                        {{"text", "dns to x.example"}},
                        {{"address", "198.51.100.1"}}}}}}};
  // A flag with a kind is composed from its fields, a string is taken as it is, an object with a
  // text gives that text, and an object of unknown shape is kept as its JSON so that it is not
  // lost.
  EXPECT_EQ(
      networkFlags(report),
      (std::vector<std::string>{
          "hard_coded_address: 203.0.113.9 (3 times, first at 2027-01-04T20:00:00Z)",
          "203.0.113.9:443 not declared", "dns to x.example", R"({"address":"198.51.100.1"})"}));
}

TEST(VerdictTest, DisagreementsAreSortedAndTheOperatorsLeftOut) {
  const Json report{
      {"audit_divergence",
       {"bypass: `ip link` ran at T without a shim record, started as /tools/ip, by the app",
        "forged or replayed: audit record `reboot` (faked) at T matches no exec in the trace",
        "audit log replaced: the log of 10 bytes seen at T is neither the log nor ...",
        "unconfirmed: an exec at T asked for /bin/x [x] (pid 3), by the app; its process ended",
        "bypass: `ip link` ran at T without a shim record, started as busybox, typed in the "
        "debug terminal (session 12)"}},
      {"network", {{"flags", {"203.0.113.9:443"}}}}};
  // Five disagreements and one network flag go in and four kinds come out. The unconfirmed exec
  // and the bypass typed in the debug terminal are left out, and the network flag follows the
  // rest.
  std::vector<std::string> kinds;
  for (const auto& flag : reportFlags(report)) kinds.push_back(flag.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"bypass", "forgery", "audit-log", "network"}));
}

TEST(VerdictTest, ExitStatusAndJUnitFollowTheFindings) {
  Verdict verdict;
  verdict.app = "demo";
  verdict.package = "demo.vpk";
  EXPECT_EQ(verdict.exitStatus(), 0);
  // The five tests are there without any finding, so a passing run still reports what was checked.
  EXPECT_NE(verdictJUnit(verdict).find("tests=\"5\" failures=\"0\" errors=\"0\""),
            std::string::npos);

  // The byte 0x01 may not appear in XML 1.0, not even escaped. It is expected to come out as a
  // space, hence the blank after the backtick below.
  verdict.flags.push_back({"bypass", "bypass: `a <b> & \"c\"`\x01"});
  EXPECT_EQ(verdict.exitStatus(), 1);
  EXPECT_EQ(verdictJson(verdict)["outcome"], "flagged");
  const std::string junit = verdictJUnit(verdict);
  EXPECT_NE(junit.find("failures=\"1\""), std::string::npos);
  EXPECT_NE(junit.find("bypass: `a &lt;b&gt; &amp; &quot;c&quot;` "), std::string::npos);

  verdict.errors.push_back("the router did not start");
  // The flag is still present, so an error outranks findings: status 2 and not 1.
  EXPECT_EQ(verdict.exitStatus(), 2);
  EXPECT_NE(verdictJUnit(verdict).find("<error message=\"the router did not start\""),
            std::string::npos);
}

}  // namespace
}  // namespace pb::cli
