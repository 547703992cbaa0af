#pragma once
// The exec trace file: one JSON line per program started in a sandbox,
// written by the tracer (root, outside the sandbox) into a directory the app
// cannot reach. Rotated like the audit log, with one previous generation, and
// under a budget: an exec loop must cost the app time, never the router's
// disk, so records beyond the budget are only counted and the count is
// written as one line once recording resumes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace pb::exec {

inline constexpr uint64_t kTraceRotateBytes = 1024 * 1024;

struct ExecRecord {
  std::string time;  // when the exec was asked for
  pid_t pid = 0;
  pid_t ppid = 0;
  long long uid = 0;  // the app's host uid
  std::string exe;    // the program the kernel runs, as it resolved it; empty when unknown
  std::string path;   // the path the exec asked for
  std::vector<std::string> argv;
};

// The JSON line of a record, without its line feed.
std::string execRecordLine(const ExecRecord& record);
// The line that stands for `count` execs that were let through unrecorded.
std::string notRecordedLine(const std::string& time, uint64_t count);

// Records per second kept on average, and how many may come at once.
struct TraceBudget {
  double perSecond = 1000;
  double burst = 4000;
};

class TraceLog {
 public:
  using Clock = std::chrono::steady_clock;

  TraceLog(std::string path, TraceBudget budget);

  // Whether a record may be written now; false counts one exec as not recorded.
  bool admit(Clock::time_point now);
  // Writes the pending "not recorded" line first, if any. Errors are dropped:
  // a full disk must not stop the app.
  void write(const ExecRecord& record);
  // Writes the pending "not recorded" line, if any.
  void flushDropped(const std::string& time);

  uint64_t dropped() const { return dropped_; }

 private:
  void append(const std::string& line);
  void openCurrent();

  std::string path_;
  TraceBudget budget_;
  double tokens_;
  Clock::time_point refilled_{};
  uint64_t dropped_ = 0;
  UniqueFd fd_;
};

}  // namespace pb::exec
