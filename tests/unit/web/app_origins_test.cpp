// SPDX-License-Identifier: Apache-2.0
#include "router/web/app_origins.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

TEST(AppOrigins, PortsBeforeTheyWereRecordedFollowedTheHostNumber) {
  const PortRange range{7602, 7845};
  const std::tuple<PortRange, int, std::optional<int>> cases[] = {
      {range, 11, 7602},
      {range, 12, 7603},
      {range, 254, 7845},
      {range, 0, std::nullopt},
      {range, 10, std::nullopt},
      {range, 255, std::nullopt},
      {{7602, 7603}, 13, std::nullopt},  // the range is shorter than the pool
      {{}, 11, std::nullopt},
  };
  for (const auto& [r, host, want] : cases) {
    EXPECT_EQ(appPortFor(r, host), want) << r.first << "-" << r.last << " host " << host;
  }
}

// Listeners that only record whether they are open; ports in `taken` fail
// as a port held by another program does.
struct FakePorts {
  std::set<int> open;
  std::set<int> taken;
  int opened = 0;

  struct Listener final : AppListener {
    Listener(FakePorts& owner, int bound) : ports(owner), port(bound) { ports.open.insert(port); }
    ~Listener() override { ports.open.erase(port); }
    FakePorts& ports;
    int port;
  };

  OpenAppListener opener() {
    return [this](const std::string&, int port) -> Result<std::unique_ptr<AppListener>> {
      if (taken.contains(port) || open.contains(port)) {
        return failf("listen tcp 0.0.0.0:{}: bind: address already in use", port);
      }
      ++opened;
      return std::make_unique<Listener>(*this, port);
    };
  }
};

TEST(PagePorts, NeverUsedFirstThenTheOneLetGoLongestAgo) {
  const PortRange range{10, 14};
  struct Case {
    std::set<int> held;
    std::vector<int> lastUsed;
    std::optional<int> port;
  } cases[] = {
      {{}, {}, 10},
      {{10, 11}, {10, 11}, 12},
      {{11, 12}, {10, 11, 12}, 13},              // 10 was let go, but 13 and 14 are fresh
      {{10, 11, 12}, {13, 10, 11, 12, 14}, 13},  // all used: the least recent free one
      {{13}, {13, 14, 12}, 10},                  // the file does not name every port used
      {{10, 11, 12, 13, 14}, {}, std::nullopt},
      {{10, 11, 12, 13}, {9, 15, 14}, 14},  // ports outside the range are not handed out
  };
  for (const auto& c : cases) EXPECT_EQ(pickPagePort(range, c.held, c.lastUsed), c.port);
  EXPECT_EQ(pickPagePort({}, {}, {}), std::nullopt);
}

TEST(PagePorts, HistoryOutlivesTheProcess) {
  pbtest::TempDir tmp;
  const std::string path = tmp.path() + "/page-ports.json";
  {
    PortHistory history(path);
    EXPECT_TRUE(history.lastUsed().empty());
    history.use(7602);
    history.use(7603);
    history.use(7602);
  }
  EXPECT_EQ(PortHistory(path).lastUsed(), (std::vector<int>{7603, 7602}));
  for (const char* damaged :
       {"", "[1]", "{\"last_used\": 3}", "{\"last_used\": [0, \"x\", 70000, 5, 5]}"}) {
    ASSERT_TRUE(fs::writeFileAtomic(path, damaged));
    const auto kept = PortHistory(path).lastUsed();
    EXPECT_TRUE(kept.empty() || kept == std::vector<int>{5}) << damaged;
  }
}

// The registry's side of the origins: what is installed and what was recorded.
struct FakeRegistry {
  std::map<std::string, InstalledOrigin> apps;
  std::vector<int> freed;

  AppOriginsDeps deps(FakePorts& ports, PortRange range, std::string history = "") {
    return {.range = range,
            .open = ports.opener(),
            .installed = [this] { return apps; },
            .recordPort = [this](const std::string& id, int port) { apps[id].port = port; },
            .portFreed = [this](int port) { freed.push_back(port); },
            .historyPath = std::move(history)};
  }
};

TEST(AppOrigins, RecordedPortsStayAndLetGoPortsComeLast) {
  pbtest::TempDir tmp;
  const std::string history = tmp.path() + "/page-ports.json";
  FakePorts ports;
  ports.taken = {7604};
  FakeRegistry registry;
  // Records from before ports were kept take their host number's port when
  // it is free; b's recorded port stays, so c, whose host number's it is,
  // gets a fresh one.
  registry.apps = {{"a", {11, 0}}, {"b", {12, 7604}}, {"c", {13, 0}}};
  {
    AppOrigins origins(registry.deps(ports, {7602, 7605}, history));
    origins.sync();
    EXPECT_EQ(registry.apps["a"].port, 7602);
    EXPECT_EQ(registry.apps["b"].port, 7604);
    EXPECT_EQ(registry.apps["c"].port, 7603);
    EXPECT_EQ(ports.open, (std::set<int>{7602, 7603}));
    EXPECT_EQ(origins.find("a").port, 7602);
    EXPECT_EQ(origins.find("b").port, 0) << "another program holds it";
    EXPECT_EQ(origins.find("b").problem, "listen tcp 0.0.0.0:7604: bind: address already in use");
    EXPECT_EQ(origins.find("none").port, 0);
    EXPECT_EQ(origins.find("none").problem, "");

    // Once the other program lets go, the next sync takes the port; what
    // listens already is left alone.
    ports.taken.clear();
    origins.sync();
    EXPECT_EQ(ports.open, (std::set<int>{7602, 7603, 7604}));
    EXPECT_EQ(ports.opened, 3);
    EXPECT_EQ(origins.find("b").port, 7604);

    // An uninstalled app's port closes and what opened it is void; a new
    // app gets a port never used, even with the host number a had.
    registry.apps.erase("a");
    origins.sync();
    EXPECT_EQ(registry.freed, (std::vector<int>{7602}));
    EXPECT_EQ(ports.open, (std::set<int>{7603, 7604}));
    EXPECT_EQ(origins.find("a").port, 0);
    EXPECT_EQ(origins.find("a").problem, "");
    registry.apps["d"] = {11, 0};
    origins.sync();
    EXPECT_EQ(registry.apps["d"].port, 7605);

    // Ports run out only when every one is held: a's comes back for e,
    // and the next app falls back.
    registry.apps["e"] = {14, 0};
    origins.sync();
    EXPECT_EQ(registry.apps["e"].port, 7602);
    registry.apps["f"] = {15, 0};
    origins.sync();
    EXPECT_EQ(origins.find("f").problem, "PB_APP_PORTS 7602-7605 has no free port left");
    registry.apps.erase("c");  // 7603 is let go, then 7602
    registry.apps.erase("e");
    registry.apps.erase("f");
    origins.sync();
  }
  // In another run, ports let go come back least recently used first.
  AppOrigins later(registry.deps(ports, {7602, 7605}, history));
  registry.apps["g"] = {20, 0};
  later.sync();
  EXPECT_EQ(registry.apps["g"].port, 7603);
  registry.apps["h"] = {0, 0};
  later.sync();
  EXPECT_EQ(registry.apps["h"].port, 7602);
}

TEST(AppOrigins, ARecordThatCannotKeepItsPortMoves) {
  FakePorts ports;
  FakeRegistry registry;
  // Hand-edited: two records name one port, one a port outside the range.
  registry.apps = {{"a", {11, 7602}}, {"b", {12, 7602}}, {"c", {13, 9000}}};
  AppOrigins origins(registry.deps(ports, {7602, 7605}));
  origins.sync();
  EXPECT_EQ(registry.apps["a"].port, 7602);
  EXPECT_EQ(registry.apps["b"].port, 7603);
  EXPECT_EQ(registry.apps["c"].port, 7604);
  EXPECT_EQ(ports.open, (std::set<int>{7602, 7603, 7604}));

  // The range changes under a running router's records: the app moves, and
  // its old port is let go.
  registry.apps["c"].port = 9000;
  origins.sync();
  EXPECT_EQ(registry.apps["c"].port, 7605);
  EXPECT_EQ(registry.freed, (std::vector<int>{7604}));
  EXPECT_EQ(ports.open, (std::set<int>{7602, 7603, 7605}));
}

}  // namespace
}  // namespace pb
