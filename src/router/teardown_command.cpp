// SPDX-License-Identifier: Apache-2.0
#include "router/teardown_command.hpp"

#include <fmt/ranges.h>
#include <sys/stat.h>

#include <vector>

#include "router/apps/registry.hpp"
#include "router/data_dir_lock.hpp"
#include "router/network/network.hpp"
#include "router/network_trace/dns_server.hpp"
#include "router/terminal/leftover_servers.hpp"

namespace pb {

namespace {

// Apps recorded as running or with a process under their own user id.
std::vector<std::string> runningApps(const std::string& appsDir, SystemCalls& sys) {
  std::vector<std::string> running;
  for (const auto& [id, app] : loadIndex(appsDir)) {
    if (app.State == kStateRunning || (app.UID > 0 && sys.uidBusy(static_cast<uid_t>(app.UID)))) {
      running.push_back(id);
    }
  }
  return running;
}

}  // namespace

Result<std::string> teardownForRemoval(const Settings& settings, ProcessRunner& runner,
                                       SystemCalls& sys) {
  // No data directory, no router that could be using the network.
  UniqueFd lock;
  size_t terminals = 0;
  struct stat info {};
  if (::lstat(settings.dataDir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    auto locked = lockDataDir(settings.dataDir);
    if (!locked) return std::unexpected(locked.error().wrap("a router is running"));
    lock = std::move(*locked);
    if (const auto running = runningApps(settings.appsDir(), sys); !running.empty()) {
      return failf("apps still run, stop them first: {}", fmt::join(running, " "));
    }
    terminals = endLeftoverTerminalServers(sys, settings.appsDir()).size();
  }
  // The subnet the bridge holds is the one its rule names, whatever the
  // settings say now.
  const std::string subnet = bridgeSubnet(runner).value_or(settings.subnet);
  // The apps' DNS server outlives the router that started it: it listens on
  // the bridge's address, the gateway's where the bridge has no second one.
  size_t dnsServers = 0;
  if (const size_t dot = subnet.rfind('.'); dot != std::string::npos) {
    const std::string base = subnet.substr(0, dot);
    dnsServers = endLeftoverDnsServers({base + ".2", base + ".1"});
  }
  const NetworkRemoval removed = removeAppNetwork(runner, subnet);
  return fmt::format(
      "removed: bridge {}, {} app namespace(s){}{}, {} rule(s), {} terminal server(s), {} DNS "
      "server(s){}",
      kBridgeName, removed.namespaces.size(), removed.namespaces.empty() ? "" : " ",
      fmt::join(removed.namespaces, " "), removed.rules, terminals, dnsServers,
      subnet.empty() ? " (no subnet known: no NAT rule looked for)" : "");
}

}  // namespace pb
