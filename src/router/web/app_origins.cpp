/*
 * Keeps a map from app id to either an open listener or the reason there is none. sync() compares
 * it with the installed apps, first closing what no longer fits and then opening what is missing
 * through openFor(), while find() answers from the map at any time. syncMutex_ is held for a whole
 * sync and mutex_ only for short looks at the map, so lookups do not wait while ports are opened
 * or closed.
 */
#include "router/web/app_origins.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/log.hpp"
#include "router/network/network.hpp"

namespace pb {

std::optional<int> appPortFor(const PortRange& range, int hostNum) {
  if (hostNum < kFirstPoolHost || hostNum > kLastPoolHost) return std::nullopt;
  // The port is the range's start plus the distance from the first pool host: with a range from
  // 9000, the third host number gets 9002, provided the range reaches that far.
  const int port = range.first + (hostNum - kFirstPoolHost);
  if (range.empty() || port > range.last) return std::nullopt;
  return port;
}

std::map<std::string, int> installedHostNumbers(Registry& registry) {
  return registry.locked([](const Registry::Index& index, auto&) {
    std::map<std::string, int> hosts;
    for (const auto& [id, app] : index) hosts[id] = app.HostNum;
    return hosts;
  });
}

AppOrigins::Entry AppOrigins::openFor(const std::string& appID, int hostNum) {
  Entry entry;
  const auto port = appPortFor(range_, hostNum);
  if (!port) {
    entry.problem = hostNum == 0 ? "the app has no host number"
                                 : fmt::format("no port for host number {} in PB_APP_PORTS {}-{}",
                                               hostNum, range_.first, range_.last);
    return entry;
  }
  entry.port = *port;
  auto listener = open_(appID, *port);
  if (listener) {
    entry.listener = std::move(*listener);
    PB_LOG("[pb] app {} pages listening on http://0.0.0.0:{}/", appID, *port);
  } else {
    entry.problem = listener.error().message();
  }
  return entry;
}

void AppOrigins::sync() {
  std::lock_guard syncLock(syncMutex_);
  const std::map<std::string, int> installed = installed_();
  // Listeners are gathered here and destroyed once mutex_ is released, so find() is not held up by
  // their threads. They are gone before the loop that opens new ones, so a port that passes from
  // one app to another is free by then.
  std::vector<std::unique_ptr<AppListener>> closing;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto app = installed.find(it->first);
      Entry& entry = it->second;
      // An app whose host number has no port gives nullopt here, which equals no port, so its old
      // listener is closed too.
      const bool stays = app != installed.end() && appPortFor(range_, app->second) == entry.port;
      if (entry.listener && !stays) closing.push_back(std::move(entry.listener));
      // An app that only moved keeps its entry, now without a listener, and the second loop opens
      // its new port.
      it = app == installed.end() ? entries_.erase(it) : std::next(it);
    }
  }
  // Closing waits for each listener's thread; requests already being served
  // finish on their own threads.
  closing.clear();

  for (const auto& [id, hostNum] : installed) {
    std::string lastProblem;
    {
      std::lock_guard lock(mutex_);
      const auto it = entries_.find(id);
      if (it != entries_.end() && it->second.listener) continue;
      if (it != entries_.end()) lastProblem = it->second.problem;
    }
    // Opened without mutex_. The entry seen above cannot change meanwhile, because only sync()
    // writes entries_ and syncMutex_ admits one at a time.
    Entry entry = openFor(id, hostNum);
    // Every sync tries a failed port again, but the same reason twice in a row is logged once.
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

AppOrigin AppOrigins::find(const std::string& appID) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(appID);
  if (it == entries_.end()) return {};
  if (it->second.listener) return {.port = it->second.port, .problem = ""};
  return {.port = 0, .problem = it->second.problem};
}

}  // namespace pb
