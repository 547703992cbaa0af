// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <map>

#include "router/config.hpp"

namespace pb {
namespace {

// Loads settings from a made-up environment and checks defaults, overrides and the handling of
// unusable values. The map stands in for the process environment, so tests do not affect each
// other. Looking up a name that is not there yields an empty string, which the loader treats as
// unset; the lookup also inserts that name, which is why the map is taken by value and is not
// const.
Settings withEnv(std::map<std::string, std::string> values) {
  return loadSettings("/x/bin/pb-router", [&](const char* name) { return values[name]; });
}

TEST(Settings, HttpGuardsComeFromTheEnvironment) {
  using std::chrono::milliseconds;
  const Settings defaults = withEnv({});
  EXPECT_EQ(defaults.httpHeadTimeout, milliseconds(20'000));
  EXPECT_EQ(defaults.httpIdleTimeout, milliseconds(60'000));
  EXPECT_EQ(defaults.httpBodyTimeout, milliseconds(30'000));
  EXPECT_EQ(defaults.httpAnswerTimeout, milliseconds(60'000));

  const Settings set = withEnv({{"PB_HTTP_HEAD_TIMEOUT", "0.5"},
                                {"PB_HTTP_IDLE_TIMEOUT", "3"},
                                {"PB_HTTP_BODY_TIMEOUT", "1.5"},
                                {"PB_HTTP_ANSWER_TIMEOUT", "2"},
                                {"PB_HTTP_MAX_CONNECTIONS", "200"},
                                {"PB_HTTP_MAX_CONNECTIONS_PER_ADDRESS", "20"}});
  // Timeouts are given in seconds and may have a fraction, so "0.5" becomes 500 milliseconds.
  EXPECT_EQ(set.httpHeadTimeout, milliseconds(500));
  EXPECT_EQ(set.httpIdleTimeout, milliseconds(3000));
  EXPECT_EQ(set.httpBodyTimeout, milliseconds(1500));
  EXPECT_EQ(set.httpAnswerTimeout, milliseconds(2000));
  EXPECT_EQ(set.httpMaxConnections, 200u);
  EXPECT_EQ(set.httpMaxConnectionsPerAddress, 20u);

  // Nonsense keeps the default rather than disabling a guard.
  for (const char* bad : {"0", "-1", "ten", "5s", "nan", "inf"}) {
    SCOPED_TRACE(bad);
    const Settings s = withEnv({{"PB_HTTP_HEAD_TIMEOUT", bad}, {"PB_HTTP_MAX_CONNECTIONS", bad}});
    EXPECT_EQ(s.httpHeadTimeout, defaults.httpHeadTimeout);
    EXPECT_EQ(s.httpMaxConnections, defaults.httpMaxConnections);
  }
}

TEST(Settings, TerminalDetachTimeoutOnlyWhenSet) {
  using std::chrono::milliseconds;
  EXPECT_FALSE(withEnv({}).termDetachTimeout) << "left to the terminal server";
  EXPECT_EQ(withEnv({{"PB_TERM_DETACH_TIMEOUT", "90"}}).termDetachTimeout, milliseconds(90'000));
  // Set but unreadable differs from unset: it gives 30 minutes, not an empty value.
  EXPECT_EQ(withEnv({{"PB_TERM_DETACH_TIMEOUT", "soon"}}).termDetachTimeout,
            milliseconds(30 * 60'000));
}

TEST(Settings, AppPagesListenOnTheNextPortUnlessTold) {
  EXPECT_EQ(withEnv({}).webPort, "7601");
  // The page port follows the main port, 8000 + 1 = 8001, unless it is set itself.
  EXPECT_EQ(withEnv({{"PB_PORT", "8000"}}).webPort, "8001");
  EXPECT_EQ(withEnv({{"PB_PORT", "8000"}, {"PB_WEB_PORT", "9000"}}).webPort, "9000");
  // No next port to take: the router refuses to start rather than guess.
  for (const char* port : {"65535", "x", "80x", "-1"}) {
    EXPECT_EQ(withEnv({{"PB_PORT", port}}).webPort, "") << port;
  }
}

TEST(Settings, EachAppHasAPortAfterTheAppPagePortUnlessToldOtherwise) {
  EXPECT_EQ(withEnv({}).appPorts, (PortRange{7602, 7845}));  // one per host number
  EXPECT_EQ(withEnv({{"PB_WEB_PORT", "9000"}}).appPorts, (PortRange{9001, 9244}));
  // A full range holds 244 ports, 7602 to 7845. Starting at 65501 it would pass the highest port
  // number, so it is cut at 65535 and 35 ports remain.
  EXPECT_EQ(withEnv({{"PB_WEB_PORT", "65500"}}).appPorts, (PortRange{65501, 65535}));
  EXPECT_TRUE(withEnv({{"PB_WEB_PORT", "65535"}}).appPorts.empty());
  EXPECT_EQ(withEnv({{"PB_APP_PORTS", "20000-20009"}}).appPorts, (PortRange{20000, 20009}));
  EXPECT_EQ(withEnv({{"PB_APP_PORTS", "20000-20000"}}).appPorts, (PortRange{20000, 20000}));
  // Both ends are required, inclusive, in ascending order and within 1 to 65535, with no
  // surrounding blanks. Anything else falls back to the default range as a whole.
  for (const char* bad : {"20000", "20009-20000", "0-10", "1-65536", "a-b", "20000-", " 1-2"}) {
    EXPECT_EQ(withEnv({{"PB_APP_PORTS", bad}}).appPorts, (PortRange{7602, 7845})) << bad;
  }
}

}  // namespace
}  // namespace pb
