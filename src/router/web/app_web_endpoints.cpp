// SPDX-License-Identifier: Apache-2.0
#include "router/web/app_web_endpoints.hpp"

#include <fmt/format.h>

#include "router/web/web_proxy.hpp"

namespace pb {

// Works out where a running app's web server listens and remembers it until a start or stop hook
// calls forget. find returns a remembered endpoint or runs lookup without the mutex; findKnown
// never runs lookup. A kept endpoint carries a new owner name, by which forget drops its
// connections from the pool. The hooks capture this, so the object must live as long as the
// manager may call them.
AppWebEndpoints::AppWebEndpoints(CvpkgManager& manager, const Settings& settings)
    : manager_(manager), settings_(settings) {
  manager.onAppStopping([this](const std::string& appID) { forget(appID); });
  manager.onAppStarted([this](const std::string& appID) { forget(appID); });
}

AppWebEndpoint AppWebEndpoints::find(const std::string& appID) {
  // The state is asked every time: a stop is known here at once.
  const auto app = manager_.registry().find(appID);
  if (!app || app->State != kStateRunning) return {};
  uint64_t forgetsBefore;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = known_.find(appID); it != known_.end()) return it->second;
    forgetsBefore = forgets_;
  }
  AppWebEndpoint endpoint = lookup(*app);
  if (!endpoint.reachable) return endpoint;
  const std::lock_guard lock(mutex_);
  // The count covers all apps, so a restart of another app also leaves this answer unkept; it is
  // still returned, with an empty poolOwner.
  if (forgets_ == forgetsBefore) {
    endpoint.poolOwner = fmt::format("{}#{}", appID, ++runs_);
    known_[appID] = endpoint;
  }
  return endpoint;
}

std::optional<AppWebEndpoint> AppWebEndpoints::findKnown(const std::string& appID) {
  // The state is asked every time: a stop is known here at once.
  if (!manager_.registry().isRunning(appID)) return AppWebEndpoint{};
  const std::lock_guard lock(mutex_);
  if (const auto it = known_.find(appID); it != known_.end()) return it->second;
  return std::nullopt;
}

AppWebEndpoint AppWebEndpoints::lookup(const InstalledApp& app) const {
  AppWebEndpoint endpoint;
  endpoint.port = appWebConfig(manager_.appsDir(), app).port;
  if (app.RuntimeMode == 2) {
    endpoint.host = settings_.hostIP.empty() ? "127.0.0.1" : settings_.hostIP;
  } else {
    // The address the namespace reports comes before the recorded one, which only fills in when
    // there is none.
    endpoint.host = lookupAppIP(app.ID);
    if (endpoint.host.empty()) endpoint.host = app.IP;
  }
  endpoint.reachable = !endpoint.host.empty() && endpoint.port > 0;
  return endpoint;
}

void AppWebEndpoints::forget(const std::string& appID) {
  std::string owner;
  {
    const std::lock_guard lock(mutex_);
    // Counted even when nothing is remembered, since a lookup may be under way.
    ++forgets_;
    const auto it = known_.find(appID);
    if (it == known_.end()) return;
    owner = std::move(it->second.poolOwner);
    known_.erase(it);
  }
  pool_.dropOwner(owner);
}

}  // namespace pb
