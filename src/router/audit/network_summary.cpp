// SPDX-License-Identifier: Apache-2.0
#include "router/audit/network_summary.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "router/audit_log/tail_file.hpp"

namespace pb {

namespace {

// Why the DNS flag stops at ports.
constexpr const char* kDohNote =
    "DNS sent elsewhere is told by port (53, 853); DNS over HTTPS looks like any other HTTPS "
    "connection and cannot be told by port.";

// A record with `folded` at 0 or 1 is one event; a higher value is the number of events the line
// stands for. Totals thus count events, not lines.
uint64_t countOf(const NetworkTraceRecord& r) { return r.folded > 1 ? r.folded : 1; }

// Compares parsed times, so two spellings of one instant are equal. If either text fails to parse
// the answer is false: an unreadable time can't raise the after-stop flag or move a range that is
// already set.
bool after(const std::string& a, const std::string& b) {
  const auto ta = timetext::parseRfc3339(a);
  const auto tb = timetext::parseRfc3339(b);
  return ta && tb && *ta > *tb;
}

// Only UDP and TCP have ports that mean DNS here: 53 for plain DNS, 853 for DNS over TLS. Other
// protocols are ruled out before the port is looked at.
bool isDnsPort(const NetworkTraceRecord& r) {
  return (r.protocol == "udp" || r.protocol == "tcp") && (r.port == 53 || r.port == 853);
}

// Stretches the range [first, last] to cover the record. It compares both ends, because open
// connections are taken after all the recorded ones and may have begun earlier than what was seen
// so far.
void widen(std::string& first, std::string& last, const NetworkTraceRecord& r) {
  // Queries and connections still open may carry no end; their start then serves as both ends.
  const std::string& end = r.end.empty() ? r.time : r.end;
  if (first.empty() || after(first, r.time)) first = r.time;
  if (last.empty() || after(end, last)) last = end;
}

// Keeps the order in which values were first seen. The search is linear, which suits the short
// lists of one destination.
void addUnique(std::vector<std::string>& list, const std::string& value) {
  if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) {
    list.push_back(value);
  }
}

}  // namespace

bool isPrivateAddress(const std::string& address) {
  // The text is tried as IPv4 first, then as IPv6. `ntohl` is needed because the shifts below work
  // on the numeric value, not on network byte order.
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16) ||
           in(0x64400000, 10) || in(0x7F000000, 8);
  }
  in6_addr v6{};
  // Text that is neither kind of address counts as not private, so it raises no flag.
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  const unsigned char first = v6.s6_addr[0];
  // The masks test fc00::/7 and fe80::/10: 0xfd & 0xfe is 0xfc, and a second byte of 0xbf & 0xc0
  // is 0x80.
  return (first & 0xfe) == 0xfc || (first == 0xfe && (v6.s6_addr[1] & 0xc0) == 0x80) ||
         IN6_IS_ADDR_LOOPBACK(&v6);
}

NetworkSummary summarizeNetwork(const std::vector<NetworkTraceRecord>& records,
                                const std::vector<NetworkTraceRecord>& open) {
  // One pass over the records in time order, since two rules depend on what came before: an
  // address is known only once an earlier answer named it, and traffic is late only after a stop
  // with no start since.
  NetworkSummary summary;
  std::set<std::string> lookedUp;
  // Keyed by destination and source, so the same host reached by the app and from the terminal
  // gives two rows. Flags are keyed by kind and destination instead, and merge their sources.
  std::map<std::pair<std::string, std::string>, NetworkDestination> destinations;
  std::map<std::pair<std::string, std::string>, NetworkFlag> flags;
  auto flag = [&](const char* kind, const NetworkTraceRecord& r) {
    NetworkFlag& f = flags[{kind, destinationOf(r)}];
    f.kind = kind;
    f.destination = destinationOf(r);
    f.count += countOf(r);
    widen(f.first, f.last, r);
  };
  std::string stoppedAt;  // empty while the app runs
  auto take = [&](const NetworkTraceRecord& r, bool isOpen) {
    if (r.kind == kNetKindStart) stoppedAt.clear();
    if (r.kind == kNetKindStop) stoppedAt = r.time;
    if (r.kind == kNetKindNotRecorded) summary.notRecorded += r.notRecorded;
    if (r.kind != kNetKindQuery && r.kind != kNetKindConnection) return;
    // The first event of a folded line has the line itself, so a line with `folded` 5 adds 5 to
    // the totals and 4 here.
    if (r.folded > 1) summary.folded += r.folded - 1;
    NetworkDestination& d = destinations[{destinationOf(r), r.source}];
    d.destination = destinationOf(r);
    d.source = r.source;
    widen(d.first, d.last, r);
    // What the operator did in the debug terminal is listed, never held against the app.
    const bool flaggable = r.source != "terminal";
    // The time is compared as well, because open connections are taken last: one begun before the
    // stop must not be flagged just because the stop record was already seen.
    if (flaggable && !stoppedAt.empty() && after(r.time, stoppedAt)) flag(kFlagAfterStop, r);
    if (r.kind == kNetKindQuery) {
      summary.queries += countOf(r);
      d.queries += countOf(r);
      // Answers count as looked up whoever asked, the terminal included.
      for (const auto& answer : r.answers) lookedUp.insert(answer);
      // Until a connection is seen, the row shows the addresses the lookups gave.
      if (d.connections == 0) {
        for (const auto& answer : r.answers) addUnique(d.addresses, answer);
      }
      return;
    }
    // The first connection drops those answers, so from here on the list holds only addresses
    // really connected to.
    if (d.connections == 0) d.addresses.clear();
    summary.connections += countOf(r);
    d.connections += countOf(r);
    if (isOpen) ++d.open;
    d.bytesOut += r.bytesOut;
    d.bytesIn += r.bytesIn;
    d.toRouter = d.toRouter || r.toRouter;
    addUnique(d.addresses, r.address);
    addUnique(d.services, r.port > 0 ? r.protocol + "/" + std::to_string(r.port) : r.protocol);
    // Traffic to the router itself is counted in the row but never reaches the three address rules
    // below; the after-stop rule has already been applied to it.
    if (r.toRouter || !flaggable) return;
    // A level-2 run looks names up through the host's own resolver, which
    // the trace does not hear: for it, neither rule can be told.
    if (r.source != "host") {
      if (isDnsPort(r)) {
        // A connection on a DNS port is flagged as such and not also as hard-coded, as resolvers
        // are commonly set by address.
        flag(kFlagOtherDns, r);
      } else if (r.name.empty() && !lookedUp.contains(r.address)) {
        flag(kFlagHardCoded, r);
      }
    }
    // Stands outside the host check: a private address can be told without knowing the lookups, so
    // it can add a second flag to the same connection.
    if (isPrivateAddress(r.address)) flag(kFlagPrivate, r);
  };
  // Recorded lines go first, so that their answers are known when the open connections are judged.
  for (const auto& r : records) take(r, false);
  for (const auto& r : open) take(r, true);
  for (auto& [key, d] : destinations) summary.destinations.push_back(std::move(d));
  // The busiest first: what a reviewer looks at.
  std::stable_sort(summary.destinations.begin(), summary.destinations.end(),
                   [](const NetworkDestination& a, const NetworkDestination& b) {
                     return a.bytesOut + a.bytesIn > b.bytesOut + b.bytesIn;
                   });
  for (auto& [key, f] : flags) summary.flags.push_back(std::move(f));
  return summary;
}

std::vector<NetworkTraceRecord> readNetworkTrace(const std::string& traceFile, size_t pieces) {
  std::vector<NetworkTraceRecord> records;
  // The old generation is read first to keep the records oldest first, as `summarizeNetwork`
  // needs. Pieces that do not parse are skipped.
  for (const std::string& path : {traceFile + kNetworkTraceOldSuffix, traceFile}) {
    for (const auto& piece : tailFile(path, pieces)) {
      if (auto record = parseNetworkTraceRecord(text::trimSpace(piece))) {
        records.push_back(std::move(*record));
      }
    }
  }
  return records;
}

// Flags keep the map's order, by kind and then destination; destinations come busiest first.
json::Ordered toJson(const NetworkSummary& s) {
  json::Ordered flags = json::Ordered::array();
  for (const auto& f : s.flags) {
    json::Ordered o;
    o["kind"] = f.kind;
    o["destination"] = f.destination;
    o["count"] = f.count;
    o["first"] = f.first;
    o["last"] = f.last;
    flags.push_back(std::move(o));
  }
  json::Ordered destinations = json::Ordered::array();
  for (const auto& d : s.destinations) {
    json::Ordered o;
    o["destination"] = d.destination;
    o["source"] = d.source;
    o["addresses"] = d.addresses;
    o["services"] = d.services;
    o["connections"] = d.connections;
    o["open"] = d.open;
    o["queries"] = d.queries;
    o["bytes_out"] = d.bytesOut;
    o["bytes_in"] = d.bytesIn;
    o["first"] = d.first;
    o["last"] = d.last;
    o["to_router"] = d.toRouter;
    destinations.push_back(std::move(o));
  }
  json::Ordered doc;
  doc["flags"] = std::move(flags);
  doc["destinations"] = std::move(destinations);
  doc["queries"] = s.queries;
  doc["connections"] = s.connections;
  doc["folded"] = s.folded;
  doc["not_recorded"] = s.notRecorded;
  doc["note"] = kDohNote;
  return doc;
}

void addNetworkSection(TemplateData& data, const NetworkSummary& s) {
  // Each flag kind needs a text here: `at` throws for a kind that is missing, and the page would
  // not be rendered.
  static const std::map<std::string, std::string> kFlagTexts = {
      {kFlagHardCoded, "connections to an address the app never looked up (hard-coded)"},
      {kFlagOtherDns, "DNS sent to a server other than the router's"},
      {kFlagPrivate, "connections into a private or LAN range"},
      {kFlagAfterStop, "traffic after the app was stopped"}};
  data.set("net_flagged", !s.flags.empty());
  auto& flags = data.list("net_flags");
  for (const auto& f : s.flags) {
    flags.push_back(TemplateData()
                        .set("text", kFlagTexts.at(f.kind))
                        .set("destination", f.destination)
                        .set("count", static_cast<long long>(f.count))
                        .set("first", f.first)
                        .set("last", f.last));
  }
  data.set("net_queries", static_cast<long long>(s.queries))
      .set("net_connections", static_cast<long long>(s.connections))
      .set("net_folded", static_cast<long long>(s.folded))
      .set("net_not_recorded", static_cast<long long>(s.notRecorded))
      .set("net_note", kDohNote);
  // Unlike the JSON form, these rows leave out the number of open connections.
  auto& rows = data.list("net_destinations");
  for (const auto& d : s.destinations) {
    rows.push_back(TemplateData()
                       .set("destination", d.destination)
                       .set("source", d.source)
                       .set("addresses", fmt::format("{}", fmt::join(d.addresses, " ")))
                       .set("services", fmt::format("{}", fmt::join(d.services, " ")))
                       .set("connections", static_cast<long long>(d.connections))
                       .set("queries", static_cast<long long>(d.queries))
                       .set("bytes_out", static_cast<long long>(d.bytesOut))
                       .set("bytes_in", static_cast<long long>(d.bytesIn))
                       .set("first", d.first)
                       .set("last", d.last)
                       .set("to_router", d.toRouter));
  }
}

}  // namespace pb
