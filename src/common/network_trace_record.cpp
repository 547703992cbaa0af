// SPDX-License-Identifier: Apache-2.0
#include "common/network_trace_record.hpp"

namespace pb {

namespace {

// Converts network trace records to single JSON lines and back. Both directions use the key names
// below, so a renamed key changes writer and reader together, and lines written under the old name
// lose that field when read. toJson picks the fields by the record's kind and in a fixed order,
// and encodeNetworkTraceRecord makes the compact line from it. parseNetworkTraceRecord checks the
// time and kind first, then reads the remaining fields.
constexpr const char* kTime = "time";
constexpr const char* kKind = "kind";
constexpr const char* kSource = "source";
constexpr const char* kName = "name";
constexpr const char* kType = "type";
constexpr const char* kAnswers = "answers";
constexpr const char* kAnswered = "answered";
constexpr const char* kProtocol = "protocol";
constexpr const char* kAddress = "address";
constexpr const char* kPort = "port";
constexpr const char* kEnd = "end";
constexpr const char* kBytesOut = "bytes_out";
constexpr const char* kBytesIn = "bytes_in";
constexpr const char* kPacketsOut = "packets_out";
constexpr const char* kPacketsIn = "packets_in";
constexpr const char* kToRouter = "to_router";
constexpr const char* kFolded = "folded";
constexpr const char* kCount = "count";

// Gate for parseNetworkTraceRecord: a kind missing from this list makes the whole line unreadable,
// so a new kind has to be added here too.
bool isKind(std::string_view kind) {
  return kind == kNetKindQuery || kind == kNetKindConnection || kind == kNetKindStart ||
         kind == kNetKindStop || kind == kNetKindNotRecorded;
}

// Reads through a signed integer so that a negative count becomes 0; cast directly, -5 would turn
// into 18446744073709551611.
uint64_t readCount(const json::Map& doc, const char* key) {
  long long value = 0;
  json::read(doc, key, value);
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

}  // namespace

std::string destinationOf(const NetworkTraceRecord& record) {
  return record.name.empty() ? record.address : record.name;
}

json::Ordered toJson(const NetworkTraceRecord& record) {
  json::Ordered o;
  o[kTime] = record.time;
  o[kKind] = record.kind;
  // Such a line stands for traffic that was only counted, so it carries time, kind and count,
  // without even a source.
  if (record.kind == kNetKindNotRecorded) {
    o[kCount] = record.notRecorded;
    return o;
  }
  o[kSource] = record.source;
  if (record.kind == kNetKindQuery) {
    o[kName] = record.name;
    o[kType] = record.queryType;
    o[kAnswers] = record.answers;
    o[kAnswered] = record.answered;
  } else if (record.kind == kNetKindConnection) {
    o[kProtocol] = record.protocol;
    o[kAddress] = record.address;
    o[kPort] = record.port;
    // The key is written even without a name, as null, so a connection line always has it.
    if (record.name.empty()) {
      o[kName] = nullptr;
    } else {
      o[kName] = record.name;
    }
    o[kEnd] = record.end;
    o[kBytesOut] = record.bytesOut;
    o[kBytesIn] = record.bytesIn;
    o[kPacketsOut] = record.packetsOut;
    o[kPacketsIn] = record.packetsIn;
    if (record.toRouter) o[kToRouter] = true;
  }
  // Both 0 and 1 mean an ordinary line and write no key. A connection has its `end` already; a
  // query gets one only here, because a single lookup has just its time, while a folded one covers
  // a span.
  if (record.folded > 1) {
    o[kFolded] = record.folded;
    if (record.kind == kNetKindQuery) o[kEnd] = record.end;
  }
  return o;
}

std::string encodeNetworkTraceRecord(const NetworkTraceRecord& record) {
  return json::compact(toJson(record));
}

std::optional<NetworkTraceRecord> parseNetworkTraceRecord(std::string_view line) {
  const auto doc = json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A default record has the kind "connection", which isKind would accept. Starting from an empty
  // kind makes a line without that key fail the check.
  NetworkTraceRecord record{.kind = ""};
  json::read(*doc, kTime, record.time);
  json::read(*doc, kKind, record.kind);
  if (record.time.empty() || !isKind(record.kind)) return std::nullopt;
  if (record.kind == kNetKindNotRecorded) {
    record.notRecorded = readCount(*doc, kCount);
    return record;
  }
  // Read without regard to kind: toJson wrote just the keys that belong to the kind.
  json::read(*doc, kSource, record.source);
  json::read(*doc, kName, record.name);
  json::read(*doc, kType, record.queryType);
  json::read(*doc, kAnswers, record.answers);
  json::read(*doc, kAnswered, record.answered);
  json::read(*doc, kProtocol, record.protocol);
  json::read(*doc, kAddress, record.address);
  json::read(*doc, kPort, record.port);
  json::read(*doc, kEnd, record.end);
  record.bytesOut = readCount(*doc, kBytesOut);
  record.bytesIn = readCount(*doc, kBytesIn);
  record.packetsOut = readCount(*doc, kPacketsOut);
  record.packetsIn = readCount(*doc, kPacketsIn);
  json::read(*doc, kToRouter, record.toRouter);
  record.folded = readCount(*doc, kFolded);
  return record;
}

}  // namespace pb
