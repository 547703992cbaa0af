// SPDX-License-Identifier: Apache-2.0
#pragma once
// The registry of installed apps (index.json) and their user ids
// (uid-map.json). One lock guards both maps and the writing of both files;
// it is never held across external programs, copies, mounts or waits —
// callers read what they need under it, work, then take it again to record
// the outcome.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "router/apps/app_layout.hpp"
#include "router/apps/installed_app.hpp"

namespace pb {

class Registry {
 public:
  using Index = std::map<std::string, InstalledApp>;
  using UIDMap = std::map<std::string, int>;

  // Says whether a process still runs under a user id.
  using UIDBusy = std::function<bool(int)>;

  // `uidBusy` keeps a released uid from being handed out while something of
  // its former app still runs under it; none means every free uid is idle.
  explicit Registry(std::string appsDir, UIDBusy uidBusy = {});

  // Reads both files; missing or damaged files give empty maps.
  void load();

  const std::string& appsDir() const { return appsDir_; }
  AppLayout layout(const std::string& appID) const { return AppLayout(appsDir_, appID); }
  std::string appDir(const std::string& appID) const { return layout(appID).dir(); }

  // Runs `fn` on the maps under the registry lock. `fn` may change them.
  template <class Fn>
  auto locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    indexText_.reset();
    return fn(index_, uidMap_);
  }

  std::optional<InstalledApp> find(const std::string& appID);
  // Whether the app is installed and its state is "running" (asked for every
  // proxied request: no copy of the record).
  bool isRunning(const std::string& appID);
  std::vector<std::string> ids();
  // Applies `change` to the record (if present) and writes index.json.
  bool update(const std::string& appID, const std::function<void(InstalledApp&)>& change);
  void put(InstalledApp app);
  void remove(const std::string& appID);

  // The app's user id, created (lowest free and idle from 1001) and saved
  // when new.
  int assignUID(const std::string& appID);
  void releaseUID(const std::string& appID);

  // The index as compact JSON, serialised under the lock, so an answer shows
  // one consistent picture. The text is kept until the index changes: the
  // app list is polled far more often than apps change.
  std::shared_ptr<const std::string> indexText();

  void saveIndex();

 private:
  void saveIndexLocked();
  void saveUIDMapLocked();

  std::string appsDir_;
  UIDBusy uidBusy_;
  std::mutex mutex_;
  Index index_;
  UIDMap uidMap_;
  std::shared_ptr<const std::string> indexText_;
};

Registry::Index loadIndex(const std::string& appsDir);
Registry::UIDMap loadUIDMap(const std::string& appsDir);

// host_num values > 0 of an index.json, read without a registry.
std::vector<int> loadExistingHosts(const std::string& indexPath);

// The lowest user id from 1001 up that `used` does not hold and that is not
// busy.
int nextFreeUID(const Registry::UIDMap& used, const Registry::UIDBusy& busy = {});

}  // namespace pb
