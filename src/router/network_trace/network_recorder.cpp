// SPDX-License-Identifier: Apache-2.0
#include "router/network_trace/network_recorder.hpp"

#include <netinet/in.h>

#include <algorithm>

#include "common/time_text.hpp"

namespace pb {

namespace {

// Bounds on what is kept in memory per app, whatever it looks up or dials.
constexpr size_t kNamesKept = 4096;
// Once this many are held, new destinations are no longer added and the count stays there; records
// are still written.
constexpr size_t kDestinationsCounted = 100'000;
// Beyond this many, the oldest connection noted is forgotten first.
constexpr size_t kTerminalConnectionsKept = 8192;

// Zero stands for an event without a timestamp, which gets the current time instead of 1970.
std::string timeOfNs(uint64_t ns) {
  if (ns == 0) return timetext::localNano(timetext::now());
  return timetext::localNano(timetext::TimePoint(std::chrono::nanoseconds(ns)));
}

}  // namespace

// Every entry of apps_ is made here, so each has a writer and tick() can use it unchecked. The
// caller holds mutex_; the reference stays valid as other apps are added, since map nodes do not
// move.
NetworkRecorder::AppState& NetworkRecorder::state(const std::string& appID) {
  AppState& s = apps_[appID];
  if (!s.writer)
    s.writer = std::make_unique<NetworkTraceWriter>(deps_.tracePath(appID), deps_.bounds);
  return s;
}

void NetworkRecorder::query(DnsQuery&& query) {
  std::lock_guard lock(mutex_);
  const auto found = appAt_.find(query.client);
  // A client at an address no app was started on is dropped, with no state made for it.
  if (found == appAt_.end()) return;
  const std::string appID = found->second;
  AppState& s = state(appID);
  for (const auto& address : query.answers) {
    // A full table takes no new addresses but still updates those it has, so the latest name wins.
    // This copies the name and must come before the record below moves it away.
    if (s.names.size() < kNamesKept || s.names.contains(address)) s.names[address] = query.name;
  }
  // Its connection has not ended yet: the query came over it.
  const bool typed = byTerminal(s, {query.client, query.clientPort, 53, IPPROTO_UDP}, false);
  NetworkTraceRecord record{.time = std::move(query.time),
                            .kind = std::string(kNetKindQuery),
                            .source = typed ? "terminal" : "app",
                            .name = std::move(query.name),
                            .queryType = std::move(query.type),
                            .answers = std::move(query.answers),
                            .answered = query.answered};
  s.writer->add(record, NetworkTraceWriter::Clock::now());
}

// The mark is looked at first, because a level-2 run shares the host's addresses. A host mark that
// belongs to no app gives an empty owner and does not fall back to the address.
std::pair<std::string, std::string> NetworkRecorder::ownerOf(const ConnectionEvent& event) {
  if ((event.mark & kMarkMask) == kHostRunMarkBase) {
    const auto found = appMarked_.find(event.mark);
    return {found == appMarked_.end() ? "" : found->second, "host"};
  }
  const auto found = appAt_.find(event.source);
  return {found == appAt_.end() ? "" : found->second, "app"};
}

// The name is the latest one looked up for the address, so when two names share an address, the
// later lookup labels the connections to both. An empty end means the connection is still open.
NetworkTraceRecord NetworkRecorder::recordOf(AppState& s, const ConnectionEvent& event,
                                             const std::string& source) {
  const auto name = s.names.find(event.destination);
  const auto& own = deps_.routerAddresses;
  return {.time = timeOfNs(event.startNs),
          .source = source,
          .name = name == s.names.end() ? "" : name->second,
          .protocol = protocolName(event.protocol),
          .address = event.destination,
          .port = event.port,
          .end = event.ended ? timeOfNs(event.stopNs) : "",
          .bytesOut = event.bytesOut,
          .bytesIn = event.bytesIn,
          .packetsOut = event.packetsOut,
          .packetsIn = event.packetsIn,
          .toRouter = std::find(own.begin(), own.end(), event.destination) != own.end()};
}

void NetworkRecorder::connection(const ConnectionEvent& event) {
  std::lock_guard lock(mutex_);
  const auto [appID, owner] = ownerOf(event);
  if (appID.empty()) return;
  AppState& s = state(appID);
  // Only a sandboxed app's connection can be the terminal's, so a host run never consults the set.
  // Passing true takes the entry out, so a later connection with the same ports is judged afresh.
  const bool typed =
      owner == "app" &&
      byTerminal(s, {event.source, event.sourcePort, event.port, event.protocol}, true);
  const NetworkTraceRecord record = recordOf(s, event, typed ? "terminal" : owner);
  if (s.destinations.size() < kDestinationsCounted) s.destinations.insert(destinationOf(record));
  s.writer->add(record, NetworkTraceWriter::Clock::now());
}

void NetworkRecorder::started(const std::string& appID, const std::string& address) {
  std::lock_guard lock(mutex_);
  // An app has one address at a time: its old one is dropped before the new one is entered, which
  // also replaces an app that held that address earlier.
  std::erase_if(appAt_, [&](const auto& entry) { return entry.second == appID; });
  appAt_[address] = appID;
  markStart(appID, "app");
  // If the address was given up at 100, by this app or another, openConnections() leaves out a
  // connection begun at 90 and lists one begun at 120. An address not given up before gives 0,
  // which filters nothing.
  const auto freed = addressFreedNs_.find(address);
  state(appID).addressFreedNs = freed == addressFreedNs_.end() ? 0 : freed->second;
}

void NetworkRecorder::startedOnHost(const std::string& appID, uint32_t mark) {
  std::lock_guard lock(mutex_);
  appMarked_[mark] = appID;
  markStart(appID, "host");
}

// The caller holds mutex_. Names already looked up are kept across starts, while the destination
// count begins again at zero.
void NetworkRecorder::markStart(const std::string& appID, std::string_view source) {
  AppState& s = state(appID);
  s.destinations.clear();
  // Each run writes through a file of its own opening: an app uninstalled
  // and installed again has a new trace directory, and what a flush left
  // pending belongs to the run before.
  if (s.writer)
    s.writer->flush(NetworkTraceWriter::Clock::now(), timetext::localNano(timetext::now()), true);
  // The old writer has to be flushed before this replaces it, or its pending folds would be lost
  // with it. The path is asked for again at each start.
  s.writer = std::make_unique<NetworkTraceWriter>(deps_.tracePath(appID), deps_.bounds);
  s.writer->mark({.time = timetext::localNano(timetext::now()),
                  .kind = std::string(kNetKindStart),
                  .source = std::string(source)},
                 NetworkTraceWriter::Clock::now());
}

// The app's entry in appAt_ stays, so connections whose end is reported after the stop are still
// put against it. Only the time the address was given up is noted, in nanoseconds to compare with
// an event's start.
void NetworkRecorder::stopped(const std::string& appID) {
  std::lock_guard lock(mutex_);
  const auto now = static_cast<uint64_t>(timetext::now().time_since_epoch().count());
  for (const auto& [address, owner] : appAt_) {
    if (owner == appID) addressFreedNs_[address] = now;
  }
  state(appID).writer->mark(
      {.time = timetext::localNano(timetext::now()), .kind = std::string(kNetKindStop)},
      NetworkTraceWriter::Clock::now());
}

// The key must have the same field order as in seenInApp(): source address, source port,
// destination port, protocol. Callers hold mutex_.
bool NetworkRecorder::byTerminal(AppState& s, const std::tuple<std::string, int, int, int>& key,
                                 bool end) {
  return end ? s.terminal.erase(key) > 0 : s.terminal.contains(key);
}

void NetworkRecorder::seenInApp(const std::string& appID, const ConnectionEvent& event) {
  // Connections without the terminal's mark leave before the lock is taken, so the app's ordinary
  // traffic does not hold up the recorder.
  if ((event.mark & kMarkMask) != kTerminalMarkBase) return;
  std::lock_guard lock(mutex_);
  AppState& s = state(appID);
  std::tuple<std::string, int, int, int> key{event.source, event.sourcePort, event.port,
                                             event.protocol};
  // A start reported again while its key is held is not queued a second time.
  if (!s.terminal.insert(key).second) return;
  s.terminalOrder.push_back(std::move(key));
  // Entries whose end was taken are dropped from the order as it passes them.
  while (s.terminalOrder.size() > kTerminalConnectionsKept) {
    // With 8192 held, the next new key pushes out the oldest, whose connection is then recorded as
    // the app's.
    s.terminal.erase(s.terminalOrder.front());
    s.terminalOrder.pop_front();
  }
}

void NetworkRecorder::tick() {
  std::lock_guard lock(mutex_);
  const auto now = NetworkTraceWriter::Clock::now();
  const std::string time = timetext::localNano(timetext::now());
  // All apps get the same time, and writers of stopped apps are flushed too, as their entries stay
  // in the map.
  for (auto& [id, s] : apps_) s.writer->flush(now, time);
}

size_t NetworkRecorder::destinations(const std::string& appID) {
  std::lock_guard lock(mutex_);
  // This uses find() and not state(), so that asking about an unknown app does not create a writer
  // for it.
  const auto found = apps_.find(appID);
  return found == apps_.end() ? 0 : found->second.destinations.size();
}

std::vector<NetworkTraceRecord> NetworkRecorder::openConnections(
    const std::string& appID, const std::vector<ConnectionEvent>& open) {
  std::vector<NetworkTraceRecord> records;
  std::lock_guard lock(mutex_);
  for (const auto& event : open) {
    const auto [owner, source] = ownerOf(event);
    if (owner != appID) continue;
    AppState& s = state(appID);
    // A connection without a start time cannot be compared, so it is listed.
    if (event.startNs != 0 && event.startNs < s.addressFreedNs) continue;
    // The entry is only looked up, not taken out: connection() still needs it when the end comes.
    const bool typed =
        source == "app" &&
        byTerminal(s, {event.source, event.sourcePort, event.port, event.protocol}, false);
    records.push_back(recordOf(s, event, typed ? "terminal" : source));
  }
  return records;
}

}  // namespace pb
