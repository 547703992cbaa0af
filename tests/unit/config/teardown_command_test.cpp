// SPDX-License-Identifier: Apache-2.0
#include "router/teardown_command.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "router/data_dir_lock.hpp"
#include "support/recording_system.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

// Checks what teardownForRemoval takes down, when it refuses, and how it copes with no data
// directory. The fixture passes one RecordingSystem for both system arguments, so a test scripts
// the answers of ip and iptables and reads the programs run from the same object. Tests that need
// installed apps write apps/index.json before they call teardown().
class TeardownCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.dataDir = dir_.path();
    settings_.subnet = "10.1.2.0/24";
    std::filesystem::create_directories(dir_ / "apps");
    // No bridge: the configured subnet names the NAT rule.
    system_.on({"ip", "-o", "-4", "addr"}, {"", fail("exit status 1")});
    system_.on({"iptables"}, {"", fail("exit status 1")});
  }
  void writeIndex(const std::string& text) { std::ofstream(dir_ / "apps/index.json") << text; }
  Result<std::string> teardown() { return teardownForRemoval(settings_, system_, system_); }
  // Counts only commands that change the network, an ip batch or an iptables call. Queries such as
  // the address listing may run even when teardown refuses.
  bool removedAnything() const {
    for (const auto& line : system_.programs()) {
      if (line.starts_with("ip -force -batch") || line.starts_with("iptables")) return true;
    }
    return false;
  }

  pbtest::TempDir dir_;
  Settings settings_;
  pbtest::RecordingSystem system_;
};

TEST_F(TeardownCommand, RemovesTheNetworkOfStoppedApps) {
  writeIndex(R"({"a": {"id": "a", "uid": 1001, "state": "stopped"}})");
  auto removed = teardown();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed,
            "removed: bridge br-pb, 0 app namespace(s), 0 rule(s), 0 terminal server(s), 0 DNS "
            "server(s)");
  EXPECT_TRUE(removedAnything());
  const auto programs = system_.programs();
  EXPECT_NE(std::find(programs.begin(), programs.end(),
                      "iptables -t nat -D POSTROUTING -s 10.1.2.0/24 -j MASQUERADE"),
            programs.end());
}

TEST_F(TeardownCommand, RefusedWhileARouterOrAnAppRuns) {
  {
    // The lock lives until the inner scope ends, so the second half of the test gets past the lock
    // check and reaches the one for running apps.
    auto held = lockDataDir(dir_.path());
    ASSERT_TRUE(held);
    auto refused = teardown();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("a router is running: data directory "))
        << refused.error().message();
  }
  writeIndex(R"({"a": {"id": "a", "state": "running"}, "b": {"id": "b", "state": "stopped"}})");
  auto refused = teardown();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "apps still run, stop them first: a");
  // Covers both refusals, since the same system_ served both calls.
  EXPECT_FALSE(removedAnything());
}

TEST_F(TeardownCommand, WithoutADataDirectoryNothingHoldsTheNetwork) {
  settings_.dataDir = dir_ / "absent";
  settings_.subnet.clear();
  auto removed = teardown();
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->ends_with("(no subnet known: no NAT rule looked for)")) << *removed;
  // A call pointed at a missing directory must not create it as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));
}

}  // namespace
}  // namespace pb
