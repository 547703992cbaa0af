// SPDX-License-Identifier: Apache-2.0
#include "router/network_trace_start.hpp"

#include "common/file_bytes.hpp"
#include "common/fs.hpp"
#include "common/fs_beneath.hpp"
#include "common/log.hpp"

namespace pb {

// Prepares name resolution for the sandboxes, starts the trace, and ties it to app starts and
// stops. The sandboxes' resolv.conf names the bridge address on which the DNS server is then told
// to listen. followAppRuns needs the started trace, so a null result must be checked first.
std::unique_ptr<NetworkTrace> startNetworkTrace(const Settings& settings,
                                                const NetworkManager& network,
                                                ProcessRunner& runner) {
  const std::vector<std::string> own = {network.Gateway(), network.BridgeIP()};
  // The base root is the sandboxes' lowest layer: every app without a
  // resolv.conf of its own asks the router.
  (void)fs::ensureDirBeneath(settings.rootfsDir(), "etc", {.createMode = 0755});
  if (auto s = fs::writeFileNoFollow(settings.rootfsDir() + "/etc/resolv.conf",
                                     "nameserver " + network.BridgeIP() + "\n", 0644);
      !s) {
    PB_LOG("[pb] warning: sandbox resolv.conf: {}", s.error().message());
  }
  const auto hostResolvers = readWholeFile("/etc/resolv.conf");
  // An unreadable host file counts as empty text, which leaves settings.dnsUpstream as the only
  // source of upstreams.
  DnsServerOptions dns{
      .listenAddress = network.BridgeIP(),
      .upstreams = dnsUpstreams(settings.dnsUpstream, hostResolvers ? *hostResolvers : "", own)};
  if (dns.upstreams.empty()) PB_LOG("[pb] warning: dns: no upstream resolver; apps get no answers");
  const std::string appsDir = settings.appsDir();
  // The path callback holds its own copy of appsDir, since it is called after this function has
  // returned.
  auto trace = NetworkTrace::start(
      std::move(dns),
      {.tracePath =
           [appsDir](const std::string& appID) { return AppLayout(appsDir, appID).networkTrace(); },
       .routerAddresses = own},
      runner);
  if (!trace) {
    PB_LOG("[pb] warning: network trace disabled: {}", trace.error().message());
    return nullptr;
  }
  return std::move(*trace);
}

void followAppRuns(NetworkTrace& trace, CvpkgManager& manager) {
  // The hooks keep references, so trace and manager must outlive every call of them. An app
  // already gone from the registry or no longer running is skipped.
  manager.onAppStarted([&trace, &manager](const std::string& appID) {
    const auto app = manager.registry().find(appID);
    if (!app || app->State != kStateRunning) return;
    if (app->RuntimeMode == 2) {
      trace.recorder().startedOnHost(appID, hostRunMark(app->HostNum));
    } else {
      trace.recorder().started(appID, app->IP);
    }
  });
  manager.onAppStopped([&trace](const std::string& appID) { trace.recorder().stopped(appID); });
}

}  // namespace pb
