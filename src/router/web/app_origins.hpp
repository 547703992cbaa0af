// SPDX-License-Identifier: Apache-2.0
#pragma once
// Each app's own origin: a port of its own, so no app's page can act on
// another app's pages with a session the browser holds there (a browser
// keeps pages of different ports apart, not those of different paths). The
// port is kept in the app's registry record, so it stays the same across
// restarts and new versions, and is listened on while the app is installed.
// A port let go is handed out again as late as the range allows
// (page_ports.hpp), and what the browser was given for it (sessions,
// tickets) is void at once. An app whose port cannot be had (another program
// holds it, or the range has none left) keeps its pages on the shared app
// port under /web/<id>/, and its card says why.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "router/apps/registry.hpp"
#include "router/config.hpp"
#include "router/web/page_ports.hpp"

namespace pb {

// The port an app with that host number had before ports were recorded: the
// range's first port for the lowest host number of the pool, one more for
// each next; nullopt when the range has no port for it (host number 0
// included).
std::optional<int> appPortFor(const PortRange& range, int hostNum);

// An installed app as its origin is concerned.
struct InstalledOrigin {
  int hostNum = 0;
  int port = 0;  // recorded in its registry record; 0: none yet
};

// The installed apps, by app id, read under the registry lock.
std::map<std::string, InstalledOrigin> installedOrigins(Registry& registry);

// Where an app's pages are served.
struct AppOrigin {
  int port = 0;  // its own port; 0: the shared port's /web/<id>/
  // Why an installed app has no port of its own ("" when it has one).
  std::string problem;
};

// One open listener; it stops serving when destroyed.
class AppListener {
 public:
  virtual ~AppListener() = default;
};

// Opens the listener of that app on that port; fails when it cannot listen.
using OpenAppListener =
    std::function<Result<std::unique_ptr<AppListener>>(const std::string& appID, int port)>;

struct AppOriginsDeps {
  PortRange range;
  OpenAppListener open;
  std::function<std::map<std::string, InstalledOrigin>()> installed;
  // Keeps the port given to an app in its registry record.
  std::function<void(const std::string& appID, int port)> recordPort;
  // The port serves no app any more: whatever opens it is void.
  std::function<void(int port)> portFreed;
  // The file of the order in which ports were last used; "": memory only.
  std::string historyPath;
};

class AppOrigins {
 public:
  explicit AppOrigins(AppOriginsDeps deps) : deps_(std::move(deps)), history_(deps_.historyPath) {}

  // Brings the listeners in line with the installed apps: lets go of the
  // ports of apps that are gone, gives a port to every app without one,
  // closes the listeners of apps whose port changed and opens one for every
  // app without (again for one whose port failed before). A port that cannot
  // be had is logged when its reason is new.
  void sync();

  AppOrigin find(const std::string& appID) const;

 private:
  struct Entry {
    int port = 0;
    std::unique_ptr<AppListener> listener;  // null: the app falls back
    std::string problem;
  };

  // Gives a port to every app in INSTALLED without a usable one, and records it.
  void assignPorts(std::map<std::string, InstalledOrigin>& installed);
  void give(const std::string& appID, int port, std::map<std::string, InstalledOrigin>& installed);
  void letGo(int port);
  // The listener or the reason there is none, for an app with that port.
  Entry openFor(const std::string& appID, int port);

  const AppOriginsDeps deps_;
  std::mutex syncMutex_;  // one sync at a time, so none undoes a newer one
  PortHistory history_;   // under syncMutex_
  // Records from before ports were kept take the port of their host number
  // at the first sync, when it is free, so their pages keep their origin.
  bool adopted_ = false;  // under syncMutex_
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace pb
