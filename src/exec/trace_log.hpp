// SPDX-License-Identifier: Apache-2.0
#pragma once
// The writing of one source's exec trace file by a tracer (root, outside
// the sandbox). Every record is bounded; the file is a generation with a
// budget of records, past which execs are folded into counts per program,
// so an exec loop costs the app time, never the router's disk, and never
// the history before it. Several sessions of one source (two terminal
// shells) write the same file; each holds a shared lock on the generation
// it writes, and a generation is moved aside, or the previous one replaced,
// only by a session that finds neither in use.

#include <cstdint>
#include <map>
#include <string>

#include "common/exec_trace_record.hpp"
#include "common/unique_fd.hpp"

namespace pb::exec {

class TraceLog {
 public:
  TraceLog(std::string path, std::string source, long long session,
           uint64_t generationBytes = kExecTraceGenerationBytes);
  ~TraceLog();
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  // Whether the next record is kept; false: the exec is to be folded.
  bool hasRoom() const;
  // Writes the record, or folds it when the generation is full. Errors are
  // dropped: a full disk must not stop the app.
  void write(const ExecTraceRecord& record);
  // Counts an exec of `program` with `argBytes` of arguments as folded.
  void fold(const std::string& program, uint64_t argBytes, const std::string& time);
  // Writes the session's folded execs, if any are not written yet.
  void finish(const std::string& time);

  uint64_t foldedExecs() const { return foldedExecs_; }

 private:
  void openGeneration();
  void writeFoldLine(const std::string& time);

  std::string path_;
  std::string source_;
  long long session_;
  uint64_t generationBytes_;
  UniqueFd fd_;
  std::map<std::string, FoldedExecs> folded_;
  uint64_t foldedExecs_ = 0;
  uint64_t foldedWritten_ = 0;  // the total the last fold line holds
};

}  // namespace pb::exec
