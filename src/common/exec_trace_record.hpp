// SPDX-License-Identifier: Apache-2.0
#pragma once
// The exec trace, shared by pb-exec's tracers (the writers) and pb-router
// (the reader): one JSON line per program an app's processes started, in a
// directory the app cannot reach. Each source (the app's start in its
// sandbox, the debug terminal's shells, a run on the host) has a file of its
// own with its own budget, so a flood of one never pushes out another's.
//
// A file is one numbered generation: its first line says which, and how many
// records and folded execs the generations before it held. Once a
// generation holds its budget of records, later execs are folded into
// counts per program (a fold line per session, each one a running total),
// so the first records stay and nothing is dropped without a count. The
// next session of the source starts a new generation and keeps the full one
// as the previous; what is older is gone, and the numbers say how much.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_wire.hpp"

namespace pb {

inline constexpr const char* kExecTraceOldSuffix = ".old";
// The records one generation holds, in bytes of lines.
inline constexpr uint64_t kExecTraceGenerationBytes = 1024 * 1024;
// The bytes of an exec's argument area a record keeps; past it, the length
// and a digest of the rest stand in.
inline constexpr size_t kExecTraceArgBytes = 4096;
// The programs a fold line names; the others are counted together.
inline constexpr size_t kExecTraceFoldPrograms = 64;
inline constexpr std::string_view kFoldOtherPrograms = "(other programs)";
// Execs that failed are counted together, not by the path each asked for.
inline constexpr std::string_view kFoldFailed = "(execs that failed)";
// Execs the kernel saw while the tracer lagged too far behind to take them.
inline constexpr std::string_view kFoldUnrecorded = "(execs seen but not recorded)";

// Where an exec came from: the app's start in its sandbox, a shell of the
// debug terminal (the operator's own work), or a run natively on the host.
inline constexpr std::string_view kTraceSourceApp = "app";
inline constexpr std::string_view kTraceSourceTerminal = "terminal";
inline constexpr std::string_view kTraceSourceHost = "host";
inline constexpr std::string_view kTraceSources[] = {kTraceSourceApp, kTraceSourceTerminal,
                                                     kTraceSourceHost};

bool isTraceSource(std::string_view source);
// "exec-<source>.log", the file of one source in the trace directory.
std::string execTraceFileName(std::string_view source);

// An argument area longer than a record keeps: all of it is `bytes` long
// and holds `argc` arguments; `restSha256` is the digest of what follows the
// first kExecTraceArgBytes.
struct ArgumentCut {
  uint64_t argc = 0;
  uint64_t bytes = 0;
  std::string restSha256;

  bool operator==(const ArgumentCut&) const = default;
};

// Execs folded into one count: of one program, with all their argument bytes.
struct FoldedExecs {
  std::string program;
  uint64_t execs = 0;
  uint64_t argBytes = 0;

  bool operator==(const FoldedExecs&) const = default;
};

struct ExecTraceRecord {
  enum class Kind { Exec, Generation, Folded };
  Kind kind = Kind::Exec;
  std::string time{};  // when the exec ran (or failed), or the line was written
  long long pid = 0;
  long long ppid = 0;
  long long uid = 0;  // the app's host uid
  // The program the kernel ran, read when the new image was in place and
  // before it ran. Empty (null in the file) for an exec that failed.
  std::string exe{};
  // The path asked for: for a successful exec the kernel's copy of it.
  std::string path{};
  // The new image's arguments as the kernel gave them (for a failed exec,
  // as read from the caller), cut as `cut` says.
  std::vector<std::string> argv{};
  std::optional<ArgumentCut> cut{};
  std::string failed{};  // why the exec failed: the error's text
  std::string source{kTraceSourceApp};
  // The tracer's launcher (its pid): tells one session from another.
  long long session = 0;

  // Generation: its number, and what the generations before it held.
  uint64_t generation = 0;
  uint64_t earlierRecords = 0;
  uint64_t earlierFolded = 0;

  // Folded: the session's execs folded so far, per program.
  std::vector<FoldedExecs> folded{};

  bool operator==(const ExecTraceRecord&) const = default;
  bool isExec() const { return kind == Kind::Exec; }
  // A program ran, as the kernel showed it.
  bool ran() const { return kind == Kind::Exec && failed.empty(); }
  uint64_t foldedExecs() const;
};

// The first line of a generation.
ExecTraceRecord generationRecord(const std::string& time, std::string_view source,
                                 uint64_t generation, uint64_t earlierRecords,
                                 uint64_t earlierFolded);

// Keeps the first kExecTraceArgBytes of an argument area (NUL-separated, as
// the kernel lays it out) in `record`; `restSha256` is the digest of the
// rest, ignored when nothing was cut.
void setArguments(ExecTraceRecord& record, std::string_view area, uint64_t fullBytes, uint64_t argc,
                  std::string restSha256);

// Whether `args` (after the command's name) can be those of the record:
// equal, or equal as far as the record kept them.
bool argumentsMatch(const ExecTraceRecord& record, size_t from,
                    const std::vector<std::string>& args);

json::Ordered toJson(const ExecTraceRecord& record);
// The line as written, without its line feed.
std::string encodeExecTraceRecord(const ExecTraceRecord& record);
// Nothing for a line that is not a trace record.
std::optional<ExecTraceRecord> parseExecTraceRecord(std::string_view line);

}  // namespace pb

namespace pb {

// What one generation holds: its first line, its exec records, and its
// folded execs (each session's last fold line, added up per program).
struct GenerationSummary {
  std::optional<ExecTraceRecord> header;
  uint64_t records = 0;
  uint64_t foldedExecs = 0;
  uint64_t foldedArgBytes = 0;
  std::vector<FoldedExecs> folded;  // per program, most execs first
};

GenerationSummary summarizeGeneration(const std::vector<ExecTraceRecord>& lines);

}  // namespace pb
