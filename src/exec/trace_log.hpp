#pragma once
// The writing of the exec trace file by the tracer (root, outside the
// sandbox). Rotated like the audit log, with one previous generation, and
// under a budget: an exec loop must cost the app time, never the router's
// disk, so records beyond the budget are only counted and the count is
// written as one line once recording resumes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/exec_trace_record.hpp"
#include "common/unique_fd.hpp"

namespace pb::exec {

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
  void write(const ExecTraceRecord& record);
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
