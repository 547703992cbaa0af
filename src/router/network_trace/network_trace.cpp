#include "router/network_trace/network_trace.hpp"

#include "common/time_text.hpp"

namespace pb {

NetworkTrace::NetworkTrace(RecorderDeps deps)
    : recorder_(std::move(deps)),
      queries_([this](DnsQuery&& query) { recorder_.query(std::move(query)); }) {}

NetworkTrace::~NetworkTrace() {
  if (dns_) dns_->stop();
  if (conntrack_) conntrack_->stop();
}

Result<std::unique_ptr<NetworkTrace>> NetworkTrace::start(DnsServerOptions dns, RecorderDeps deps) {
  std::unique_ptr<NetworkTrace> self(new NetworkTrace(std::move(deps)));
  NetworkTrace* raw = self.get();
  auto conntrack = ConntrackEvents::start(
      [raw](const ConnectionEvent& event) { raw->recorder_.connection(event); },
      [raw] { raw->recorder_.tick(); });
  if (!conntrack) return std::unexpected(conntrack.error());
  self->conntrack_ = std::move(*conntrack);
  self->dns_ = std::make_unique<DnsServer>(
      std::move(dns),
      [raw](std::string_view line) {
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
  return recorder_.openConnections(appID, conntrack_->openNow());
}

}  // namespace pb
