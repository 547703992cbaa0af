#pragma once
// The exec trace, shared by pb-exec's tracer (the writer) and pb-router (the
// reader): one JSON line per program started in a sandbox, in a file of a
// directory the app cannot reach, rotated with one previous generation. A
// line may instead stand for execs that were let through unrecorded because
// the app went over the trace's budget.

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

struct ExecTraceRecord {
  std::string time{};  // when the exec was asked for
  long long pid = 0;
  long long ppid = 0;
  long long uid = 0;   // the app's host uid
  std::string exe{};   // the program the kernel runs, as it resolved it; empty when unknown
  std::string path{};  // the path the exec asked for
  std::vector<std::string> argv{};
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
