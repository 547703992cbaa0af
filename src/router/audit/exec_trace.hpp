#pragma once
// The exec trace as the router reads it: the records pb-exec's tracer writes
// into <app dir>/trace/exec.log (and its previous generation), which the app
// can neither reach nor write.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_wire.hpp"

namespace pb {

inline constexpr const char* kTraceDirName = "trace";
inline constexpr const char* kTraceLogName = "exec.log";
inline constexpr const char* kTraceLogOldName = "exec.log.old";

// One line of the trace: an exec, or (notRecorded > 0) the count of execs
// that were let through unrecorded because the app exceeded the budget.
struct TraceEntry {
  std::string time;
  long long pid = 0;
  long long ppid = 0;
  long long uid = 0;
  std::string exe;  // empty: the process ended before the kernel's name could be read
  std::string path;
  std::vector<std::string> argv;
  uint64_t notRecorded = 0;
  std::string note;
};

// nullopt for a line that is not a trace record.
std::optional<TraceEntry> parseTraceEntry(const std::string& line);
json::Ordered toJson(const TraceEntry& entry);

// Both generations below `traceDir`, at most `pieces` of each, oldest first,
// as the audit log is read.
std::vector<TraceEntry> readExecTrace(const std::string& traceDir, size_t pieces);

}  // namespace pb
