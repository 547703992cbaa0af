// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the apps do on the network, recorded from outside them: the DNS
// server the router runs for them on the bridge, the connection-tracking
// listener, and the recorder that writes each app's network trace.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "router/network_trace/conntrack_events.hpp"
#include "router/network_trace/dns_log.hpp"
#include "router/network_trace/dns_server.hpp"
#include "router/network_trace/marked_cgroup.hpp"
#include "router/network_trace/network_recorder.hpp"

namespace pb {

class NetworkTrace {
 public:
  // Starts the listener first, so the server's first answer is not missed.
  static Result<std::unique_ptr<NetworkTrace>> start(DnsServerOptions dns, RecorderDeps deps,
                                                     ProcessRunner& runner);
  ~NetworkTrace();

  NetworkRecorder& recorder() { return recorder_; }
  // The app's connections open at this moment.
  std::vector<NetworkTraceRecord> openConnections(const std::string& appID);

  // Before an app's debug terminal starts: the cgroup its shells are to
  // enter (its path in the hierarchy), whose connections in the app's namespace are then the
  // operator's;
  // "" when they cannot be told apart. Until unwatchTerminal.
  std::string watchTerminal(const std::string& appID, int hostNum);
  void unwatchTerminal(const std::string& appID);

 private:
  NetworkTrace(RecorderDeps deps, ProcessRunner& runner);

  struct TerminalWatch {
    MarkedCgroup cgroup;
    std::unique_ptr<ConntrackEvents> starts;
  };
  ProcessRunner& runner_;
  std::mutex terminalsMutex_;
  std::map<std::string, TerminalWatch> terminals_;

  NetworkRecorder recorder_;
  std::mutex dnsMutex_;
  DnsQueryAssembler queries_;
  std::unique_ptr<ConntrackEvents> conntrack_;
  std::unique_ptr<DnsServer> dns_;
};

}  // namespace pb
