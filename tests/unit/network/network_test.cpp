#include "router/network/network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pb {
namespace {

using ::testing::ElementsAre;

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
  auto nm = NetworkManager::create(runner, "10.20.30.0/24", {11, 5, 300});
  ASSERT_TRUE(nm);
  EXPECT_EQ((*nm)->Gateway(), "10.20.30.1");
  EXPECT_EQ((*nm)->BridgeIP(), "10.20.30.2");
  EXPECT_TRUE(runner.commandLines().empty());
  EXPECT_EQ(*(*nm)->allocateHost(), 12);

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
  EXPECT_EQ(allTaken.commandLines().size(), 202u);
}

TEST(NetworkManager, HostPoolReusesLowestFreedAndEnds) {
  FakeProcessRunner runner;
  auto nm = *NetworkManager::create(runner, "10.0.0.0/24", {});
  EXPECT_EQ(*nm->allocateHost(), 11);
  EXPECT_EQ(*nm->allocateHost(), 12);
  EXPECT_EQ(*nm->allocateHost(), 13);
  nm->ReleaseHost(12);
  EXPECT_EQ(*nm->allocateHost(), 12);
  for (int i = 14; i <= 254; ++i) ASSERT_TRUE(nm->allocateHost());
  auto exhausted = nm->allocateHost();
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "application IP pool exhausted");
}

TEST(NetworkManager, SetupCommandLinesAndAliasFallback) {
  FakeProcessRunner runner;
  runner.on({"ip", "addr", "add", "10.0.0.2/24"},
            {"RTNETLINK answers: busy", fail("exit status 2")});
  runner.on({"iptables", "-t", "nat", "-C"}, {"Bad rule", fail("exit status 1")});
  runner.on({"iptables", "-C", "FORWARD", "-o"}, {"Bad rule", fail("exit status 1")});
  auto nm = *NetworkManager::create(runner, "10.0.0.0/24", {});
  ASSERT_TRUE(nm->Setup());
  // A rule still in place from a killed router is not appended twice.
  EXPECT_THAT(
      runner.commandLines(),
      ElementsAre(
          "ip link del br-pb", "ip link add br-pb type bridge", "ip addr add 10.0.0.1/24 dev br-pb",
          "ip link set br-pb up", "iptables -t nat -C POSTROUTING -s 10.0.0.0/24 -j MASQUERADE",
          "iptables -t nat -A POSTROUTING -s 10.0.0.0/24 -j MASQUERADE",
          "iptables -C FORWARD -i br-pb -j ACCEPT", "iptables -C FORWARD -o br-pb -j ACCEPT",
          "iptables -A FORWARD -o br-pb -j ACCEPT", "ip addr add 10.0.0.2/24 dev br-pb"));
  EXPECT_EQ(nm->BridgeIP(), "10.0.0.1");
}

TEST(NetworkManager, SetupFailureCarriesOutput) {
  FakeProcessRunner runner;
  runner.on({"ip", "link", "add"}, {"Operation not permitted", fail("exit status 2")});
  auto nm = *NetworkManager::create(runner, "10.0.0.0/24", {});
  auto s = nm->Setup();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create bridge: exit status 2: Operation not permitted");

  FakeProcessRunner noNat;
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
  EXPECT_THAT(runner.commandLines(),
              ElementsAre("ip netns del app-my-app", "ip netns add app-my-app",
                          "ip netns exec app-my-app ip link set lo up", "ip link del vmy-appb",
                          "ip link add vmy-appb type veth peer name vmy-appa",
                          "ip link set vmy-appb master br-pb",
                          "ip link set dev vmy-appb type bridge_slave isolated on",
                          "ip link set vmy-appb up", "ip link set vmy-appa netns app-my-app",
                          "ip netns exec app-my-app ip addr add 10.0.0.11/24 dev vmy-appa",
                          "ip netns exec app-my-app ip link set vmy-appa up",
                          "ip netns exec app-my-app ip route add default via 10.0.0.1"));

  FakeProcessRunner failing;
  failing.on({"ip", "link", "set", "vxb", "master"}, {"no bridge", fail("exit status 1")});
  auto nm2 = *NetworkManager::create(failing, "10.0.0.0/24", {});
  auto failed = nm2->SetupAppNetworkWithHostNum("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "attach bridge: exit status 1: no bridge");
  EXPECT_EQ(*nm2->allocateHost(), 11);  // released again

  // A port that cannot be isolated would let the app reach the others.
  FakeProcessRunner open;
  open.on({"ip", "link", "set", "dev", "vxb", "type"}, {"unknown", fail("exit status 255")});
  auto nm3 = *NetworkManager::create(open, "10.0.0.0/24", {});
  const auto refused = nm3->SetupAppNetworkWithHostNum("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "isolate bridge port: exit status 255: unknown");
  EXPECT_EQ(open.commandLines().back(), "ip netns del app-x");
}

TEST(NetworkManager, TeardownRemovesEveryAppNamespace) {
  FakeProcessRunner runner;
  runner.on({"ip", "netns", "list"}, {"app-x (id: 3)\nother\n  app-y\n", {}});
  auto nm = *NetworkManager::create(runner, "10.0.0.0/24", {});
  nm->Teardown();
  EXPECT_THAT(runner.commandLines(),
              ElementsAre("ip netns list", "ip netns del app-x", "ip link del vxb",
                          "ip netns del app-y", "ip link del vyb", "ip link del br-pb",
                          "iptables -t nat -D POSTROUTING -s 10.0.0.0/24 -j MASQUERADE",
                          "iptables -D FORWARD -i br-pb -j ACCEPT",
                          "iptables -D FORWARD -o br-pb -j ACCEPT"));
}

}  // namespace
}  // namespace pb
