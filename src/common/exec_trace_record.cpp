/*
 * Turns exec trace records into single JSON lines and back. Encoding goes through toJson, which
 * picks one of two shapes by notRecorded: above zero gives a count line, otherwise the fields of
 * one exec. parseExecTraceRecord makes the same choice when reading. Both directions share the key
 * constants below, so renaming a key also changes what is looked up in lines already on disk.
 */
#include "common/exec_trace_record.hpp"

namespace pb {

namespace {

constexpr const char* kTime = "time";
constexpr const char* kPid = "pid";
constexpr const char* kPpid = "ppid";
constexpr const char* kUid = "uid";
constexpr const char* kExe = "exe";
constexpr const char* kPath = "path";
constexpr const char* kArgv = "argv";
constexpr const char* kSource = "source";
constexpr const char* kSession = "session";
constexpr const char* kNotRecorded = "not_recorded";
constexpr const char* kNote = "note";

}  // namespace

bool isTraceSource(std::string_view source) {
  return source == kTraceSourceApp || source == kTraceSourceTerminal || source == kTraceSourceHost;
}

// Source and session keep their defaults, "app" and 0, so a caller counting for another tracer has
// to set them. A count of 0 would be encoded as an ordinary exec.
ExecTraceRecord notRecordedRecord(const std::string& time, uint64_t count) {
  return {.time = time,
          .notRecorded = count,
          .note = "…" + std::to_string(count) + " execs not recorded"};
}

json::Ordered toJson(const ExecTraceRecord& record) {
  json::Ordered o;
  o[kTime] = record.time;
  o[kSource] = record.source;
  if (record.session > 0) o[kSession] = record.session;
  if (record.notRecorded > 0) {
    o[kNotRecorded] = record.notRecorded;
    o[kNote] = record.note;
    return o;
  }
  o[kPid] = record.pid;
  o[kPpid] = record.ppid;
  o[kUid] = record.uid;
  if (record.exe.empty()) {
    o[kExe] = nullptr;
  } else {
    o[kExe] = record.exe;
  }
  o[kPath] = record.path;
  o[kArgv] = record.argv;
  return o;
}

std::string encodeExecTraceRecord(const ExecTraceRecord& record) {
  return json::compact(toJson(record));
}

std::optional<ExecTraceRecord> parseExecTraceRecord(std::string_view line) {
  const auto doc = json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  ExecTraceRecord record;
  json::read(*doc, kTime, record.time);
  if (record.time.empty()) return std::nullopt;
  // Lines written before sources were told apart are all the app's.
  json::read(*doc, kSource, record.source);
  if (!isTraceSource(record.source)) return std::nullopt;
  json::read(*doc, kSession, record.session);
  // Read as signed so that a negative count falls through to the exec fields; cast straight to
  // uint64_t, -1 would become 18446744073709551615.
  long long notRecorded = 0;
  json::read(*doc, kNotRecorded, notRecorded);
  if (notRecorded > 0) {
    record.notRecorded = static_cast<uint64_t>(notRecorded);
    json::read(*doc, kNote, record.note);
    return record;
  }
  json::read(*doc, kPid, record.pid);
  json::read(*doc, kPpid, record.ppid);
  json::read(*doc, kUid, record.uid);
  json::read(*doc, kExe, record.exe);
  json::read(*doc, kPath, record.path);
  json::read(*doc, kArgv, record.argv);
  return record;
}

}  // namespace pb
