// SPDX-License-Identifier: Apache-2.0
#include "router/network_trace/network_trace.hpp"

#include "common/log.hpp"
#include "common/time_text.hpp"
#include "router/network/network.hpp"

namespace pb {

// The callback captures this, so the object must stay where it was built; start() builds it on the
// heap and hands over only the pointer.
NetworkTrace::NetworkTrace(RecorderDeps deps, ProcessRunner& runner)
    : runner_(runner),
      recorder_(std::move(deps)),
      queries_([this](DnsQuery&& query) { recorder_.query(std::move(query)); }) {}

// Either member may be null, because start() drops a half-built object when tracking fails. Both
// sources are stopped here while the recorder their callbacks use still exists.
NetworkTrace::~NetworkTrace() {
  if (dns_) dns_->stop();
  if (conntrack_) conntrack_->stop();
}

Result<std::unique_ptr<NetworkTrace>> NetworkTrace::start(DnsServerOptions dns, RecorderDeps deps,
                                                          ProcessRunner& runner) {
  std::unique_ptr<NetworkTrace> self(new NetworkTrace(std::move(deps), runner));
  NetworkTrace* raw = self.get();
  auto conntrack = ConntrackEvents::start(
      [raw](const ConnectionEvent& event) { raw->recorder_.connection(event); },
      [raw] { raw->recorder_.tick(); });
  // Tracking starts first, so on this error no DNS server has been launched.
  if (!conntrack) return std::unexpected(conntrack.error());
  self->conntrack_ = std::move(*conntrack);
  self->dns_ = std::make_unique<DnsServer>(
      std::move(dns),
      [raw](std::string_view line) {
        // The lines and the settling tick share one assembler, and this mutex keeps them apart.
        std::lock_guard lock(raw->dnsMutex_);
        raw->queries_.line(line, timetext::localNano(timetext::now()),
                           DnsQueryAssembler::Clock::now());
      },
      [raw] {
        std::lock_guard lock(raw->dnsMutex_);
        raw->queries_.settle(DnsQueryAssembler::Clock::now());
      });
  self->dns_->start();
  return self;
}

std::vector<NetworkTraceRecord> NetworkTrace::openConnections(const std::string& appID) {
  // The kernel's list is fetched before the recorder takes its lock, so a slow listing does not
  // hold up recording.
  return recorder_.openConnections(appID, conntrack_->openNow());
}

// Returns the cgroup path for the shell to enter, or an empty string when its connections cannot
// be told apart.
std::string NetworkTrace::watchTerminal(const std::string& appID, int hostNum) {
  // An app has one terminal watch, so an earlier listener and rule are taken down first.
  unwatchTerminal(appID);
  auto cgroup = locateMarkedCgroup(terminalCgroupName(appID), terminalMark(hostNum));
  if (!cgroup) return "";
  // This must be set before the rule is made, since it sends the iptables command into the app's
  // namespace.
  cgroup->netns = namespaceName(appID);
  // The listener first: a connection the shell makes at once is not missed.
  auto starts = ConntrackEvents::startsIn(
      "/run/netns/" + cgroup->netns,
      [this, appID](const ConnectionEvent& event) { recorder_.seenInApp(appID, event); });
  if (!starts) {
    PB_LOG("[pb] terminal {}: {}", appID, starts.error().message());
    return "";
  }
  if (!openMarkedCgroup(runner_, *cgroup)) return "";
  std::lock_guard lock(terminalsMutex_);
  terminals_[appID] = {*cgroup, std::move(*starts)};
  return cgroup->path;
}

void NetworkTrace::unwatchTerminal(const std::string& appID) {
  TerminalWatch watch;
  {
    std::lock_guard lock(terminalsMutex_);
    const auto found = terminals_.find(appID);
    if (found == terminals_.end()) return;
    // The watch is moved out under the lock, so that stopping the listener and running iptables
    // happen without holding it. A second call finds no entry and does nothing.
    watch = std::move(found->second);
    terminals_.erase(found);
  }
  watch.starts->stop();
  closeMarkedCgroup(runner_, watch.cgroup);
}

}  // namespace pb
