// SPDX-License-Identifier: Apache-2.0
#include "router/network/network.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "support/fake_process_runner.hpp"

namespace pb {
namespace {

using ::testing::ElementsAre;

// Letters are lower-cased, other characters become one dash each, and the result ends after 12
// characters: "org.example.toolbox" gives "org-example-". A dash stands for a character, not a
// byte, so the six bytes of two Chinese characters give "--". The limit leaves room for the "v"
// and the "a" or "b" of an interface name: 14 characters at most, where Linux allows 15.
TEST(SanitizeAppID, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"My.App_v2", "my-app-v2"},
      {"org.example.toolbox", "org-example-"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "--"},
      {"\xE2\x84\xAA", "k"},  // Kelvin sign lower-cases to an ASCII letter
      {"a\xFF"
       "b",
       "a-b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitizeAppID(in), out) << in;
  EXPECT_EQ(namespaceName("My.App_v2"), "app-my-app-v2");
  EXPECT_EQ(vethBridgeName("My.App_v2"), "vmy-app-v2b");
  EXPECT_EQ(vethAppName("My.App_v2"), "vmy-app-v2a");
  EXPECT_TRUE(isCleanAppID("demo-1"));
  EXPECT_FALSE(isCleanAppID("Demo"));
}

TEST(NetworkManager, ConfiguredSubnetSkipsProbe) {
  FakeProcessRunner runner;
  // The list holds host numbers already in use. With 11 taken the next is 12; 5 and 300 lie
  // outside the pool of 11 to 254 and make no difference.
  auto nm = NetworkManager::create(runner, "10.20.30.0/24", {11, 5, 300});
  ASSERT_TRUE(nm);
  EXPECT_EQ((*nm)->Gateway(), "10.20.30.1");
  EXPECT_EQ((*nm)->BridgeIP(), "10.20.30.2");
  // With a configured subnet, creation runs no command at all: no probe, and no removal of an old
  // bridge.
  EXPECT_TRUE(runner.commandLines().empty());
  EXPECT_EQ(*(*nm)->allocateHost(), 12);

  // An address without a prefix length is refused rather than given a default.
  auto bad = NetworkManager::create(runner, "10.20.30.0", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid subnet: 10.20.30.0");
}

TEST(NetworkManager, ProbeTakesFirstFreeCandidate) {
  FakeProcessRunner runner;
  runner.on({"luajit", kAddrPoolScript, "172.18.50.0/24"}, {"", fail("exit status 1")});
  auto nm = NetworkManager::create(runner, "", {});
  ASSERT_TRUE(nm);
  EXPECT_EQ((*nm)->Subnet(), "172.18.51.0/24");
  // The bridge of an earlier run goes first, or its own subnet would count as taken.
  EXPECT_EQ(runner.commandLines().front(), "ip link del br-pb");

  FakeProcessRunner allTaken;
  allTaken.on({"luajit"}, {"", fail("exit status 1")});
  auto none = NetworkManager::create(allTaken, "", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "172.18.50-250 范围内未找到可用网段");
  // One removal of the old bridge and one probe for each of the 201 candidates from 50 to 250.
  EXPECT_EQ(allTaken.commandLines().size(), 202u);
}

TEST(NetworkManager, HostPoolReusesLowestFreedAndEnds) {
  FakeProcessRunner runner;
  auto nm = *NetworkManager::create(runner, "10.0.0.0/24", {});
  EXPECT_EQ(*nm->allocateHost(), 11);
  EXPECT_EQ(*nm->allocateHost(), 12);
  EXPECT_EQ(*nm->allocateHost(), 13);
  // After 11, 12 and 13 the next new number would be 14, but the freed 12 is lower and goes out
  // first.
  nm->ReleaseHost(12);
  EXPECT_EQ(*nm->allocateHost(), 12);
  // Takes the rest of the pool. With 11, 12 and 13 in use, 254 is the last number, and the next
  // request must fail instead of leaving the subnet's host range.
  for (int i = 14; i <= 254; ++i) ASSERT_TRUE(nm->allocateHost());
  auto exhausted = nm->allocateHost();
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "application IP pool exhausted");
}

TEST(NetworkManager, SetupCommandLinesAndAliasFallback) {
  FakeProcessRunner runner;
  // The second address is the fourth and last line of the batch. Its failure does not fail the
  // set-up: the bridge is already up with its first address, and BridgeIP() falls back to that
  // one.
  runner.onInputLine("addr add 10.0.0.2/24 dev br-pb",
                     {"RTNETLINK answers: busy\nCommand failed -:4\n", fail("exit status 1")});
  // A failing -C means that the rule is absent, so -A follows. The check of the "-i br-pb" rule is
  // left to succeed, and so that rule is not appended.
  runner.on({"iptables", "-t", "nat", "-C"}, {"Bad rule", fail("exit status 1")});
  runner.on({"iptables", "-C", "FORWARD", "-o"}, {"Bad rule", fail("exit status 1")});
  auto nm = *NetworkManager::create(runner, "10.0.0.0/24", {});
  ASSERT_TRUE(nm->Setup());
  // A rule still in place from a killed router is not appended twice.
  EXPECT_THAT(
      runner.commandLines(),
      ElementsAre("ip link del br-pb",
                  "ip -batch -\nlink add br-pb type bridge\naddr add 10.0.0.1/24 dev br-pb\n"
                  "link set br-pb up\naddr add 10.0.0.2/24 dev br-pb",
                  "iptables -t nat -C POSTROUTING -s 10.0.0.0/24 -j MASQUERADE",
                  "iptables -t nat -A POSTROUTING -s 10.0.0.0/24 -j MASQUERADE",
                  "iptables -C FORWARD -i br-pb -j ACCEPT",
                  "iptables -C FORWARD -o br-pb -j ACCEPT",
                  "iptables -A FORWARD -o br-pb -j ACCEPT"));
  EXPECT_EQ(nm->BridgeIP(), "10.0.0.1");
}

TEST(NetworkManager, SetupFailureCarriesOutput) {
  // The failing step of the bridge's batch is named, with what it printed.
  const std::pair<const char*, const char*> steps[] = {
      {"link add br-pb type bridge", "create bridge"},
      {"addr add 10.0.0.1/24 dev br-pb", "assign IP"},
      {"link set br-pb up", "up bridge"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    FakeProcessRunner runner;
    runner.onInputLine(steps[i].first,
                       {fmt::format("Operation not permitted\nCommand failed -:{}\n", i + 1),
                        fail("exit status 1")});
    auto nm = *NetworkManager::create(runner, "10.0.0.0/24", {});
    auto s = nm->Setup();
    ASSERT_FALSE(s) << steps[i].first;
    EXPECT_EQ(s.error().message(),
              std::string(steps[i].second) + ": exit status 1: Operation not permitted\n");
    // The two are the removal of the old bridge and the batch itself.
    EXPECT_EQ(runner.commandLines().size(), 2u);  // nothing after the failed batch
  }

  FakeProcessRunner noNat;
  // The rule matches both the check and the append of the NAT rule, so the rule can neither be
  // found nor added.
  noNat.on({"iptables", "-t", "nat"}, {"no table", fail("exit status 3")});
  auto nm2 = *NetworkManager::create(noNat, "10.0.0.0/24", {});
  auto nat = nm2->Setup();
  ASSERT_FALSE(nat);
  EXPECT_EQ(nat.error().message(), "NAT: exit status 3: no table");
}

TEST(NetworkManager, AppNetworkCommandLinesAndRollback) {
  FakeProcessRunner runner;
  auto nm = *NetworkManager::create(runner, "10.0.0.0/24", {});
  auto network = nm->SetupAppNetworkWithHostNum("My.App");
  ASSERT_TRUE(network);
  EXPECT_EQ(network->hostNum, 11);
  EXPECT_EQ(network->ip, "10.0.0.11");
  // Three programs in this order. The first clears what an earlier run left, with -force so that a
  // missing namespace or link does not stop it. The second builds without -force and so ends at
  // its first failing line, whose number then names the step. The third works inside the new
  // namespace.
  EXPECT_THAT(runner.commandLines(),
              ElementsAre("ip -force -batch -\n"
                          "netns del app-my-app\n"
                          "link del vmy-appb",
                          "ip -batch -\n"
                          "netns add app-my-app\n"
                          "link add vmy-appb type veth peer name vmy-appa netns app-my-app\n"
                          "link set vmy-appb master br-pb\n"
                          "link set dev vmy-appb type bridge_slave isolated on\n"
                          "link set vmy-appb up",
                          "ip -n app-my-app -force -batch -\n"
                          "link set lo up\n"
                          "addr add 10.0.0.11/24 dev vmy-appa\n"
                          "link set vmy-appa up\n"
                          "route add default via 10.0.0.1"));

  // The failing step is named by its context, with what it alone printed;
  // a port that could not be attached or isolated is taken away again.
  const struct {
    // The line of the batch that is made to fail, in the names that the app "x" gets: app-x, vxb
    // and vxa.
    const char* line;
    Outcome outcome;
    const char* message;
    bool rolledBack;
  } failures[] = {
      {"netns add app-x",
       {"Cannot create namespace\nCommand failed -:1\n", fail("exit status 1")},
       "create netns: exit status 1: Cannot create namespace\n",
       false},
      {"link set vxb master br-pb",
       {"no bridge\nCommand failed -:3\n", fail("exit status 1")},
       "attach bridge: exit status 1: no bridge\n",
       true},
      {"link set dev vxb type bridge_slave isolated on",
       {"unknown\nCommand failed -:4\n", fail("exit status 1")},
       "isolate bridge port: exit status 1: unknown\n",
       true},
      {"link add vxb type veth peer name vxa netns app-x",
       {"RTNETLINK answers: File exists\nCommand failed -:2\n", fail("exit status 1")},
       "create veth: exit status 1: RTNETLINK answers: File exists\n",
       false},
      {"link set vxb up",
       {"down\nCommand failed -:5\n", fail("exit status 1")},
       "up bridge end: exit status 1: down\n",
       false},
      // No note from ip (it did not start): the first step is named.
      {"netns add app-x",
       {"", fail("exec: \"ip\": executable file not found in $PATH")},
       "create netns: exec: \"ip\": executable file not found in $PATH: ",
       false},
  };
  // Each failure gets a runner and a manager of its own, so that the pool starts at 11 again and
  // the last recorded command belongs to this failure.
  for (const auto& failure : failures) {
    FakeProcessRunner failing;
    failing.onInputLine(failure.line, failure.outcome);
    auto nm2 = *NetworkManager::create(failing, "10.0.0.0/24", {});
    auto failed = nm2->SetupAppNetworkWithHostNum("x");
    ASSERT_FALSE(failed) << failure.line;
    EXPECT_EQ(failed.error().message(), failure.message);
    EXPECT_EQ(*nm2->allocateHost(), 11);  // released again
    // A rollback would be the last program run, so comparing that one is enough. The row's flag
    // must match in both directions: a rollback where none is expected fails as well.
    EXPECT_EQ(failing.commandLines().back() == "ip -force -batch -\nlink del vxb\nnetns del app-x",
              failure.rolledBack)
        << failure.line;
  }
}

TEST(NetworkManager, FailedLineNoteIsTakenOut) {
  const std::pair<std::string, std::optional<size_t>> cases[] = {
      {"RTNETLINK answers: File exists\nCommand failed -:2\n", 1},
      {"Command failed -:7", 6},
      {"no note\n", std::nullopt},
      {"Command failed -:0\n", std::nullopt},
      {"Command failed -:x\n", std::nullopt},
  };
  for (auto [output, line] : cases) {
    const std::string original = output;
    EXPECT_EQ(takeFailedLine(output), line) << original;
    // A note that names no line is kept: it may be all the program said.
    if (!line) {
      EXPECT_EQ(output, original);
    }
  }
  std::string output = "RTNETLINK answers: File exists\nCommand failed -:2\n";
  // Only the note goes; the message before it keeps its line end.
  takeFailedLine(output);
  EXPECT_EQ(output, "RTNETLINK answers: File exists\n");
}

TEST(NetworkManager, NetworksOfManyAppsGoInOneProgramNamespacesFirst) {
  FakeProcessRunner runner;
  auto nm = *NetworkManager::create(runner, "10.0.0.0/24", {});
  // An empty list runs nothing: the single program expected below comes from the second call.
  nm->DeleteAppNetworks({});
  nm->DeleteAppNetworks({"a", "B.c"});
  EXPECT_THAT(runner.commandLines(),
              ElementsAre("ip -force -batch -\nnetns del app-a\nnetns del app-b-c\n"
                          "link del vab\nlink del vb-cb"));
}

TEST(NetworkManager, TeardownRemovesEveryAppNamespace) {
  FakeProcessRunner runner;
  // The listing may show an id after the name or spaces before it; both are dropped. Only names
  // that begin with "app-" are taken, so "other" is left alone. The link to delete follows from
  // the name: app-x gives vxb.
  runner.on({"ip", "netns", "list"}, {"app-x (id: 3)\nother\n  app-y\n", {}});
  auto nm = *NetworkManager::create(runner, "10.0.0.0/24", {});
  nm->Teardown();
  EXPECT_THAT(runner.commandLines(),
              ElementsAre("ip netns list",
                          "ip -force -batch -\nnetns del app-x\nnetns del app-y\n"
                          "link del vxb\nlink del vyb\nlink del br-pb",
                          "iptables -t nat -D POSTROUTING -s 10.0.0.0/24 -j MASQUERADE",
                          "iptables -D FORWARD -i br-pb -j ACCEPT",
                          "iptables -D FORWARD -o br-pb -j ACCEPT"));
}

TEST(BridgeSubnet, FromTheBridgesFirstAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"7: br-pb    inet 172.18.50.1/24 brd 172.18.50.255 scope global br-pb\n"
       "7: br-pb    inet 172.18.50.2/24 scope global secondary br-pb\n",
       "172.18.50.0/24"},
      {"7: br-pb    inet 10.9.8.1/16 scope global br-pb\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [shown, subnet] : cases) {
    FakeProcessRunner runner;
    runner.on({"ip", "-o", "-4", "addr", "show", "dev", "br-pb"}, {shown, {}});
    EXPECT_EQ(bridgeSubnet(runner), subnet) << shown;
  }
  FakeProcessRunner noBridge;
  // A failing command, as when there is no bridge, counts as no subnet and not as an error.
  noBridge.on({"ip"}, {"", fail("exit status 1")});
  EXPECT_EQ(bridgeSubnet(noBridge), std::nullopt);
}

// For good: every copy of each rule goes, one deletion per copy, until
// iptables finds none.
TEST(RemoveAppNetwork, TakesEveryCopyOfEachRule) {
  FakeProcessRunner runner;
  runner.on({"ip", "netns", "list"}, {"app-x (id: 3)\nother\n", {}});
  // Each deletion fails at once, so every rule is tried a single time and none is counted as
  // removed.
  runner.on({"iptables"}, {"", fail("exit status 1")});
  const NetworkRemoval removed = removeAppNetwork(runner, "10.0.0.0/24");
  EXPECT_THAT(removed.namespaces, ElementsAre("app-x"));
  EXPECT_EQ(removed.rules, 0);
  EXPECT_THAT(runner.commandLines(),
              ElementsAre("ip netns list",
                          "ip -force -batch -\nnetns del app-x\nlink del vxb\nlink del br-pb",
                          "iptables -t nat -D POSTROUTING -s 10.0.0.0/24 -j MASQUERADE",
                          "iptables -D FORWARD -i br-pb -j ACCEPT",
                          "iptables -D FORWARD -o br-pb -j ACCEPT"));

  // Without a known subnet no NAT rule is guessed at. A deletion that never
  // stops succeeding does not hold the removal forever.
  FakeProcessRunner unknown;
  // The "-o" rule is gone at the first try, while the "-i" deletion below succeeds each time. All
  // 64 counted removals therefore come from the "-i" rule, and 64 is where the repetition stops.
  unknown.on({"iptables", "-D", "FORWARD", "-o"}, {"", fail("exit status 1")});
  unknown.on({"iptables", "-D", "FORWARD", "-i"}, {"", {}});
  EXPECT_EQ(removeAppNetwork(unknown, "").rules, 64);
  for (const auto& line : unknown.commandLines()) EXPECT_EQ(line.find("nat"), std::string::npos);
}

}  // namespace
}  // namespace pb
