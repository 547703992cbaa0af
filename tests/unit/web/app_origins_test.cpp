#include "router/web/app_origins.hpp"

#include <gtest/gtest.h>

#include <set>

namespace pb {
namespace {

TEST(AppOrigins, AnAppsPortFollowsItsHostNumber) {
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

  AppOrigins::Open opener() {
    return [this](const std::string&, int port) -> Result<std::unique_ptr<AppListener>> {
      if (taken.contains(port) || open.contains(port)) {
        return failf("listen tcp 0.0.0.0:{}: bind: address already in use", port);
      }
      ++opened;
      return std::make_unique<Listener>(*this, port);
    };
  }
};

TEST(AppOrigins, ListenersFollowTheInstalledAppsAndAPortThatCannotBeHadFallsBack) {
  FakePorts ports;
  ports.taken = {7603};
  std::map<std::string, int> installed{{"a", 11}, {"b", 12}, {"c", 13}, {"old", 0}};
  AppOrigins origins({7602, 7603}, ports.opener(), [&] { return installed; });
  origins.sync();

  EXPECT_EQ(ports.open, (std::set<int>{7602}));
  EXPECT_EQ(origins.find("a").port, 7602);
  EXPECT_EQ(origins.find("a").problem, "");
  EXPECT_EQ(origins.find("b").port, 0);
  EXPECT_EQ(origins.find("b").problem, "listen tcp 0.0.0.0:7603: bind: address already in use");
  EXPECT_EQ(origins.find("c").problem, "no port for host number 13 in PB_APP_PORTS 7602-7603");
  EXPECT_EQ(origins.find("old").problem, "the app has no host number");
  EXPECT_EQ(origins.find("none").port, 0);
  EXPECT_EQ(origins.find("none").problem, "");

  // Once the other program lets go, the next sync takes the port; what
  // listens already is left alone.
  ports.taken.clear();
  origins.sync();
  EXPECT_EQ(ports.open, (std::set<int>{7602, 7603}));
  EXPECT_EQ(ports.opened, 2);
  EXPECT_EQ(origins.find("b").port, 7603);

  // An uninstalled app's port closes; an app given another host number moves.
  installed.erase("a");
  installed["b"] = 11;
  origins.sync();
  EXPECT_EQ(ports.open, (std::set<int>{7602}));
  EXPECT_EQ(origins.find("a").port, 0);
  EXPECT_EQ(origins.find("a").problem, "");
  EXPECT_EQ(origins.find("b").port, 7602);
}

}  // namespace
}  // namespace pb
