// SPDX-License-Identifier: Apache-2.0
#pragma once
// The network trace: one JSON line per name an app looked up and per
// connection it made beyond its own namespace, written by the router from
// outside the app (the DNS server's query log, the kernel's connection
// tracking) into the app's trace directory beside the exec trace, rotated
// the same way. Past a bound per destination, connections and queries are
// folded into one line that carries how many it stands for; past the
// trace's rate budget they are only counted, in a "not recorded" line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_wire.hpp"

namespace pb {

inline constexpr const char* kNetworkTraceName = "network.log";
inline constexpr const char* kNetworkTraceOldSuffix = ".old";
// The writer rotates a file strictly larger than this.
inline constexpr uint64_t kNetworkTraceRotateBytes = 1024 * 1024;

// What a line records.
inline constexpr std::string_view kNetKindQuery = "dns";
inline constexpr std::string_view kNetKindConnection = "connection";
// The app's start and stop, so traffic after a stop can be told.
inline constexpr std::string_view kNetKindStart = "start";
inline constexpr std::string_view kNetKindStop = "stop";
inline constexpr std::string_view kNetKindNotRecorded = "not_recorded";

struct NetworkTraceRecord {
  std::string time{};  // a query's time, a connection's start
  std::string kind{kNetKindConnection};
  // Whose traffic: the app's, a debug terminal's (the operator's), or a
  // level-2 run's on the host.
  std::string source{"app"};

  // A query: the name, its type ("A", "AAAA" …), the addresses of the
  // answer, and whether any answer came.
  std::string name{};
  std::string queryType{};
  std::vector<std::string> answers{};
  bool answered = false;

  // A connection: "tcp", "udp", "icmp" …, the destination, the name that
  // led there when the app looked one up, and the counters each way
  // ("out" from the app).
  std::string protocol{};
  std::string address{};
  int port = 0;  // 0 for protocols without ports
  std::string end{};
  uint64_t bytesOut = 0;
  uint64_t bytesIn = 0;
  uint64_t packetsOut = 0;
  uint64_t packetsIn = 0;
  // The destination is the router itself (its panel, page ports, DNS).
  bool toRouter = false;

  // > 1: this line stands for that many connections or queries to the same
  // destination, folded together; `time` is the first one's, `end` the last.
  uint64_t folded = 0;
  // A not-recorded line: how many were let through unrecorded.
  uint64_t notRecorded = 0;

  bool operator==(const NetworkTraceRecord&) const = default;
};

// What a reviewer groups by: the name when one led there, else the address.
std::string destinationOf(const NetworkTraceRecord& record);

json::Ordered toJson(const NetworkTraceRecord& record);
// The line as written, without its line feed.
std::string encodeNetworkTraceRecord(const NetworkTraceRecord& record);
// Nothing for a line that is not a network trace record.
std::optional<NetworkTraceRecord> parseNetworkTraceRecord(std::string_view line);

}  // namespace pb
