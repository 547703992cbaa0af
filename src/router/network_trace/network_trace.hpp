#pragma once
// What the apps do on the network, recorded from outside them: the DNS
// server the router runs for them on the bridge, the connection-tracking
// listener, and the recorder that writes each app's network trace.

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "router/network_trace/conntrack_events.hpp"
#include "router/network_trace/dns_log.hpp"
#include "router/network_trace/dns_server.hpp"
#include "router/network_trace/network_recorder.hpp"

namespace pb {

class NetworkTrace {
 public:
  // Starts the listener first, so the server's first answer is not missed.
  static Result<std::unique_ptr<NetworkTrace>> start(DnsServerOptions dns, RecorderDeps deps);
  ~NetworkTrace();

  NetworkRecorder& recorder() { return recorder_; }
  // The app's connections open at this moment.
  std::vector<NetworkTraceRecord> openConnections(const std::string& appID);

 private:
  explicit NetworkTrace(RecorderDeps deps);

  NetworkRecorder recorder_;
  std::mutex dnsMutex_;
  DnsQueryAssembler queries_;
  std::unique_ptr<ConntrackEvents> conntrack_;
  std::unique_ptr<DnsServer> dns_;
};

}  // namespace pb
