#pragma once
// The exec trace, shared by pb-exec's tracers (the writers) and pb-router
// (the reader): one JSON line per program an app's processes started, in a
// file of a directory the app cannot reach, rotated with one previous
// generation. The app's own start, a debug terminal's shell and a host run
// each have a tracer of their own writing to the same file; every line says
// which of them saw it. A line may instead stand for execs that were let
// through unrecorded because the app went over the trace's budget.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_wire.hpp"

namespace pb {

inline constexpr const char* kExecTraceName = "exec.log";
inline constexpr const char* kExecTraceOldSuffix = ".old";
// The writer rotates a file strictly larger than this.
inline constexpr uint64_t kExecTraceRotateBytes = 1024 * 1024;

// Where an exec came from: the app's start in its sandbox, a shell of the
// debug terminal (the operator's own work), or a run natively on the host.
inline constexpr std::string_view kTraceSourceApp = "app";
inline constexpr std::string_view kTraceSourceTerminal = "terminal";
inline constexpr std::string_view kTraceSourceHost = "host";

bool isTraceSource(std::string_view source);

struct ExecTraceRecord {
  std::string time{};  // when the exec was asked for
  long long pid = 0;
  long long ppid = 0;
  long long uid = 0;  // the app's host uid
  // The program the kernel ran, as it resolved it. Empty (null in the file)
  // when it could not be confirmed: the process was gone before the tracer
  // could read it, so the path asked for proves nothing about what ran.
  std::string exe{};
  std::string path{};  // the path the exec asked for
  std::vector<std::string> argv{};
  std::string source{kTraceSourceApp};
  // The tracer's launcher (its pid): tells one terminal session from another.
  long long session = 0;
  // > 0: this line only counts execs let through unrecorded.
  uint64_t notRecorded = 0;
  std::string note{};

  bool operator==(const ExecTraceRecord&) const = default;
};

// The line that stands for `count` execs let through unrecorded.
ExecTraceRecord notRecordedRecord(const std::string& time, uint64_t count);

// The record as written: an exec's fields, or the time, count and note of a
// not-recorded line.
json::Ordered toJson(const ExecTraceRecord& record);
// The line as written, without its line feed.
std::string encodeExecTraceRecord(const ExecTraceRecord& record);
// Nothing for a line that is not a trace record.
std::optional<ExecTraceRecord> parseExecTraceRecord(std::string_view line);

}  // namespace pb
