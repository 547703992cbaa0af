/*
 * Turns stored lines of the exec trace into entries, and entries back into JSON. readExecTrace
 * takes the tail of the old generation, then of the current one, and passes each trimmed piece to
 * parseTraceEntry. A piece that is not a JSON object with a time is dropped, so a damaged line
 * costs only itself.
 */
#include "router/audit/exec_trace.hpp"

#include "common/text.hpp"
#include "router/audit/tail_file.hpp"

namespace pb {

std::optional<TraceEntry> parseTraceEntry(const std::string& line) {
  const auto doc = json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  TraceEntry entry;
  json::read(*doc, "time", entry.time);
  json::read(*doc, "pid", entry.pid);
  json::read(*doc, "ppid", entry.ppid);
  json::read(*doc, "uid", entry.uid);
  json::read(*doc, "exe", entry.exe);
  json::read(*doc, "path", entry.path);
  json::read(*doc, "argv", entry.argv);
  // Read as signed so that a negative count becomes 0; casting -1 directly would give
  // 18446744073709551615.
  long long notRecorded = 0;
  json::read(*doc, "not_recorded", notRecorded);
  entry.notRecorded = notRecorded > 0 ? static_cast<uint64_t>(notRecorded) : 0;
  json::read(*doc, "note", entry.note);
  if (entry.time.empty()) return std::nullopt;
  return entry;
}

json::Ordered toJson(const TraceEntry& entry) {
  json::Ordered o;
  o["time"] = entry.time;
  // A summary entry stands for many execs, so it has no pid, exe or argv to write.
  if (entry.notRecorded > 0) {
    o["not_recorded"] = entry.notRecorded;
    o["note"] = entry.note;
    return o;
  }
  o["pid"] = entry.pid;
  o["ppid"] = entry.ppid;
  o["uid"] = entry.uid;
  o["exe"] = entry.exe;
  o["path"] = entry.path;
  o["argv"] = entry.argv;
  return o;
}

std::vector<TraceEntry> readExecTrace(const std::string& traceDir, size_t pieces) {
  std::vector<TraceEntry> entries;
  for (const char* name : {kTraceLogOldName, kTraceLogName}) {
    for (const auto& piece : tailFile(traceDir + "/" + name, pieces)) {
      if (auto entry = parseTraceEntry(text::trimSpace(piece)))
        entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

}  // namespace pb
