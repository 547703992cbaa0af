// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the web server of each running app listens, worked out once per run
// of the app (its namespace is asked and its options are read then, not for
// every request), and the connections kept open to it. Both are forgotten
// whenever the app stops or starts (saving its options restarts it), so no
// request reaches an address or a connection of an earlier run, and no app
// gets a connection made for another, even when an address passed from one
// to the other.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "router/apps/installed_app.hpp"
#include "router/config.hpp"
#include "router/manager/cvpkg_manager.hpp"
#include "router/proxy/upstream_pool.hpp"

namespace pb {

struct AppWebEndpoint {
  std::string host;
  int port = 0;
  bool reachable = false;
  // The name of this run of the app in the connection pool; empty when the
  // answer is not known to belong to one run (it was worked out while the
  // app started or stopped), and then no connection is kept.
  std::string poolOwner;
};

class AppWebEndpoints {
 public:
  // Adds its hooks to the manager's starts and stops.
  AppWebEndpoints(CvpkgManager& manager, const Settings& settings);

  // Unreachable unless the app is installed and running.
  AppWebEndpoint find(const std::string& appID);
  // What find() answers when that needs no work (asking the app's namespace,
  // reading its options): the endpoint of this run, or unreachable when the
  // app does not run; none otherwise.
  std::optional<AppWebEndpoint> findKnown(const std::string& appID);
  proxy::UpstreamPool& pool() { return pool_; }

 private:
  AppWebEndpoint lookup(const InstalledApp& app) const;
  void forget(const std::string& appID);

  CvpkgManager& manager_;
  const Settings& settings_;
  proxy::UpstreamPool pool_;
  std::mutex mutex_;
  std::map<std::string, AppWebEndpoint> known_;
  // Counts every forget, so an answer worked out across one is not kept.
  uint64_t forgets_ = 0;
  uint64_t runs_ = 0;
};

}  // namespace pb
