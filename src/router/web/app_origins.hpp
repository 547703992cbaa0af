#pragma once
// Each app's own origin: a port of its own, so no app's page can act on
// another app's pages with a session the browser holds there (a browser
// keeps pages of different ports apart, not those of different paths). The
// port follows the app's host number, so it stays the same across restarts,
// and is listened on while the app is installed. An app whose port cannot be
// had (another program holds it, or the range has none left) keeps its pages
// on the shared app port under /web/<id>/, and its card says why.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "router/apps/registry.hpp"
#include "router/config.hpp"

namespace pb {

// The port of the app with that host number: the range's first port for the
// lowest host number of the pool, one more for each next; nullopt when the
// range has no port for it (host number 0 included).
std::optional<int> appPortFor(const PortRange& range, int hostNum);

// The installed apps' host numbers, by app id, read under the registry lock.
std::map<std::string, int> installedHostNumbers(Registry& registry);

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

class AppOrigins {
 public:
  // Opens the listener of that app on that port; fails when it cannot listen.
  using Open =
      std::function<Result<std::unique_ptr<AppListener>>(const std::string& appID, int port)>;
  // The installed apps: id → host number.
  using Installed = std::function<std::map<std::string, int>()>;

  AppOrigins(PortRange range, Open open, Installed installed)
      : range_(range), open_(std::move(open)), installed_(std::move(installed)) {}

  // Brings the listeners in line with the installed apps: closes those of
  // apps that are gone or moved to another port, opens one for every app
  // without (again for one whose port failed before). A port that cannot be
  // had is logged when its reason is new.
  void sync();

  AppOrigin find(const std::string& appID) const;

 private:
  struct Entry {
    int port = 0;
    std::unique_ptr<AppListener> listener;  // null: the app falls back
    std::string problem;
  };

  // The listener or the reason there is none, for an app with that host number.
  Entry openFor(const std::string& appID, int hostNum);

  const PortRange range_;
  const Open open_;
  const Installed installed_;
  std::mutex syncMutex_;  // one sync at a time, so none undoes a newer one
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace pb
