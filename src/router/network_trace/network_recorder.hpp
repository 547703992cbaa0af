// SPDX-License-Identifier: Apache-2.0
#pragma once
// Puts what the DNS server and the connection tracking saw against the app
// it came from (a sandboxed app by its address on the app network, a
// level-2 run by the connection mark of its cgroup) and writes it to that
// app's network trace, with the name the app looked up for each address.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/network_trace_record.hpp"
#include "router/network_trace/connection_marks.hpp"
#include "router/network_trace/conntrack_events.hpp"
#include "router/network_trace/dns_log.hpp"
#include "router/network_trace/trace_writer.hpp"

namespace pb {

struct RecorderDeps {
  // Where an app's network trace is written.
  std::function<std::string(const std::string& appID)> tracePath;
  // The router's own addresses on the app network.
  std::vector<std::string> routerAddresses;
  NetworkTraceBounds bounds = {};
};

class NetworkRecorder {
 public:
  explicit NetworkRecorder(RecorderDeps deps) : deps_(std::move(deps)) {}

  void query(DnsQuery&& query);
  void connection(const ConnectionEvent& event);
  // A start in the sandbox at the app's address, or a level-2 run on the
  // host whose connections carry `mark`; and a stop.
  void started(const std::string& appID, const std::string& address);
  void startedOnHost(const std::string& appID, uint32_t mark);
  void stopped(const std::string& appID);
  // A connection start seen in the app's namespace: one the debug
  // terminal's mark is on is the operator's, when its end comes.
  void seenInApp(const std::string& appID, const ConnectionEvent& event);
  // Writes the folds that are due.
  void tick();

  // How many destinations the app has talked to since its start (counted
  // as its connections end).
  size_t destinations(const std::string& appID);
  // The app's connections among `open`, as records without an end.
  std::vector<NetworkTraceRecord> openConnections(const std::string& appID,
                                                  const std::vector<ConnectionEvent>& open);

 private:
  struct AppState {
    std::unique_ptr<NetworkTraceWriter> writer;
    // Address → the name whose answer gave it, most recent lookup.
    std::map<std::string, std::string> names;
    std::set<std::string> destinations;
    // When its address was last given up (by it or by an app before it):
    // what the kernel still holds from before then is not this run's to
    // list as open.
    uint64_t addressFreedNs = 0;
    // The terminal's connections by source address and port, destination
    // port and protocol, oldest first, so a busy terminal keeps a bound.
    std::set<std::tuple<std::string, int, int, int>> terminal;
    std::deque<std::tuple<std::string, int, int, int>> terminalOrder;
  };
  // Whether the app's terminal made this connection; `end` forgets it, so
  // the app cannot pass for the operator by reusing the port later.
  static bool byTerminal(AppState& state, const std::tuple<std::string, int, int, int>& key,
                         bool end);
  AppState& state(const std::string& appID);
  void markStart(const std::string& appID, std::string_view source);
  // The app and the trace source a connection belongs to; appID empty for none.
  std::pair<std::string, std::string> ownerOf(const ConnectionEvent& event);
  NetworkTraceRecord recordOf(AppState& state, const ConnectionEvent& event,
                              const std::string& source);

  RecorderDeps deps_;
  std::mutex mutex_;
  std::map<std::string, AppState> apps_;
  // Who is where, as of each app's latest start.
  std::map<std::string, std::string> appAt_;
  std::map<uint32_t, std::string> appMarked_;
  std::map<std::string, uint64_t> addressFreedNs_;
};

}  // namespace pb
