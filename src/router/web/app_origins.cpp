// SPDX-License-Identifier: Apache-2.0
#include "router/web/app_origins.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "common/log.hpp"
#include "router/network/network.hpp"

namespace pb {

namespace {

// Keeps a listener for installed apps on page ports from the configured range. A sync reads the
// installed apps, drops entries of apps that are gone, settles who gets which port, drops entries
// whose port changed and then opens what is missing; find only reads the entries this leaves.
// syncMutex_ is held for a whole sync and covers the history and the adoption flag. mutex_ guards
// entries_ alone and is released while listeners open or close, so a slow one does not hold up
// find.
bool inRange(const PortRange& range, int port) { return port >= range.first && port <= range.last; }

}  // namespace

// With a range of 9000-9009, the host number five above kFirstPoolHost gets 9005, and the one ten
// above gets nullopt because 9010 is past the end.
std::optional<int> appPortFor(const PortRange& range, int hostNum) {
  if (hostNum < kFirstPoolHost || hostNum > kLastPoolHost) return std::nullopt;
  const int port = range.first + (hostNum - kFirstPoolHost);
  if (range.empty() || port > range.last) return std::nullopt;
  return port;
}

std::map<std::string, InstalledOrigin> installedOrigins(Registry& registry) {
  return registry.locked([](const Registry::Index& index, auto&) {
    std::map<std::string, InstalledOrigin> apps;
    for (const auto& [id, app] : index) apps[id] = {app.HostNum, app.PagePort};
    return apps;
  });
}

// Changes INSTALLED too, since the later steps of sync read the new port from there. The caller
// has to put the port in its held set itself.
void AppOrigins::give(const std::string& appID, int port,
                      std::map<std::string, InstalledOrigin>& installed) {
  installed[appID].port = port;
  history_.use(port);
  deps_.recordPort(appID, port);
}

// Using the port in the history moves it to the most recent end, where pickPagePort looks last.
void AppOrigins::letGo(int port) {
  deps_.portFreed(port);
  history_.use(port);
}

void AppOrigins::assignPorts(std::map<std::string, InstalledOrigin>& installed) {
  std::set<int> held;
  std::vector<std::string> without;
  for (const auto& [id, app] : installed) {
    // Ids come in map order, so when "a" and "b" both record 9001, "a" keeps it and "b" goes on to
    // get another. The range test comes first, so a port outside the range is not marked as held.
    if (inRange(deps_.range, app.port) && held.insert(app.port).second) continue;
    without.push_back(id);
  }
  // Runs on the first call only, and after the loop above has held every usable recorded port, so
  // a port derived from a host number cannot displace a recorded one.
  if (!std::exchange(adopted_, true)) {
    std::erase_if(without, [&](const std::string& id) {
      const InstalledOrigin& app = installed[id];
      const auto port = appPortFor(deps_.range, app.hostNum);
      // The insert comes last, so an app turned down by the other tests reserves nothing. An app
      // that recorded a port outside the range is not adopted either and gets its port below.
      if (app.port != 0 || !port || !held.insert(*port).second) return false;
      give(id, *port, installed);
      return true;
    });
  }
  for (const auto& id : without) {
    const auto port = pickPagePort(deps_.range, held, history_.lastUsed());
    if (!port) {
      // Port 0 makes sync drop an entry that still has the old port, and makes openFor report the
      // full range.
      installed[id].port = 0;
      continue;
    }
    held.insert(*port);
    give(id, *port, installed);
  }
}

AppOrigins::Entry AppOrigins::openFor(const std::string& appID, int port) {
  Entry entry;
  if (port == 0) {
    entry.problem = fmt::format("PB_APP_PORTS {}-{} has no free port left", deps_.range.first,
                                deps_.range.last);
    return entry;
  }
  // Set before opening, so an entry that fails to listen still has its port: the next sync tries
  // the same one again, and it is let go when the app is removed.
  entry.port = port;
  auto listener = deps_.open(appID, port);
  if (listener) {
    entry.listener = std::move(*listener);
    PB_LOG("[pb] app {} pages listening on http://0.0.0.0:{}/", appID, port);
  } else {
    entry.problem = listener.error().message();
  }
  return entry;
}

void AppOrigins::sync() {
  std::lock_guard syncLock(syncMutex_);
  std::map<std::string, InstalledOrigin> installed = deps_.installed();
  std::vector<int> gone;
  // Listeners are moved here under mutex_ and destroyed after it is released, as destroying one
  // may wait for its thread.
  std::vector<std::unique_ptr<AppListener>> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (installed.contains(it->first)) {
        ++it;
        continue;
      }
      if (it->second.port != 0) gone.push_back(it->second.port);
      if (it->second.listener) closing.push_back(std::move(it->second.listener));
      it = entries_.erase(it);
    }
  }
  // Closing waits for each listener's thread; requests already being served
  // finish on their own threads.
  closing.clear();
  // Let go before any port is given, so none goes straight to a new app.
  for (const int port : gone) letGo(port);
  assignPorts(installed);

  // An app given another port than it had (its record named a port another
  // app holds, or one outside the range) leaves its old one.
  std::set<int> held;
  for (const auto& [id, app] : installed) held.insert(app.port);
  gone.clear();
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
      if (entry.port == installed[id].port) continue;
      // If the port now belongs to another app in INSTALLED, this listener still closes to make
      // room, but the port is not let go, which would void what browsers hold for its new app.
      if (entry.port != 0 && !held.contains(entry.port)) gone.push_back(entry.port);
      if (entry.listener) closing.push_back(std::move(entry.listener));
      entry = Entry{};
    }
  }
  closing.clear();
  for (const int port : gone) letGo(port);

  for (const auto& [id, app] : installed) {
    std::string lastProblem;
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(id);
      // The pass above dropped entries with a differing port, so a listener found here is already
      // on the right one.
      if (it != entries_.end() && it->second.listener) continue;
      if (it != entries_.end()) lastProblem = it->second.problem;
    }
    Entry entry = openFor(id, app.port);
    if (!entry.problem.empty() && entry.problem != lastProblem) {
      PB_LOG(
          "[pb] warning: app {} has no page port of its own ({}); its pages stay on the "
          "shared app port under /web/{}/, an origin other apps may share",
          id, entry.problem, id);
    }
    std::lock_guard lock(mutex_);
    entries_[id] = std::move(entry);
  }
}

// An entry whose listener failed has a port, yet 0 is returned with the reason, so pages fall back
// to the shared port. An app no sync has entered yet gets port 0 and no reason.
AppOrigin AppOrigins::find(const std::string& appID) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(appID);
  if (it == entries_.end()) return {};
  if (it->second.listener) return {.port = it->second.port, .problem = ""};
  return {.port = 0, .problem = it->second.problem};
}

}  // namespace pb
