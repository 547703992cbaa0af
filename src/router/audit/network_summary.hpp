// SPDX-License-Identifier: Apache-2.0
#pragma once
// The network section of a report: an app's network trace grouped by
// destination (the name that led there, else the address), and the flags a
// reviewer must see at once.

#include <cstdint>
#include <string>
#include <vector>

#include "common/html_template.hpp"
#include "common/json_wire.hpp"
#include "common/network_trace_record.hpp"

namespace pb {

// Flag kinds, as the JSON report names them.
inline constexpr const char* kFlagHardCoded = "hard_coded_address";
inline constexpr const char* kFlagOtherDns = "dns_to_other_server";
inline constexpr const char* kFlagPrivate = "private_range";
inline constexpr const char* kFlagAfterStop = "after_stop";

struct NetworkDestination {
  std::string destination;
  std::string source;
  std::vector<std::string> addresses;
  std::vector<std::string> services;  // "tcp/80", "icmp" …
  uint64_t connections = 0;
  uint64_t queries = 0;
  uint64_t open = 0;
  uint64_t bytesOut = 0;
  uint64_t bytesIn = 0;
  std::string first;
  std::string last;
  bool toRouter = false;
};

struct NetworkFlag {
  std::string kind;
  std::string destination;
  uint64_t count = 0;
  std::string first;
  std::string last;
};

struct NetworkSummary {
  std::vector<NetworkFlag> flags;
  std::vector<NetworkDestination> destinations;
  uint64_t queries = 0;
  uint64_t connections = 0;
  // Connections and queries folded into lines of others, and those counted only.
  uint64_t folded = 0;
  uint64_t notRecorded = 0;
};

// True for addresses of private, shared, link-local and unique-local ranges:
// the LAN and the app network itself, never the internet.
bool isPrivateAddress(const std::string& address);

// `records` oldest first; `open` the connections still open, without an end.
NetworkSummary summarizeNetwork(const std::vector<NetworkTraceRecord>& records,
                                const std::vector<NetworkTraceRecord>& open);

// Both generations of `traceFile`, at most `pieces` of each, oldest first.
std::vector<NetworkTraceRecord> readNetworkTrace(const std::string& traceFile, size_t pieces);

json::Ordered toJson(const NetworkSummary& summary);
// The report page's network section.
void addNetworkSection(TemplateData& data, const NetworkSummary& summary);

}  // namespace pb
