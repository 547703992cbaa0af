#include "exec/trace_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/json_wire.hpp"

namespace pb::exec {

std::string execRecordLine(const ExecRecord& record) {
  json::Ordered line;
  line["time"] = record.time;
  line["pid"] = record.pid;
  line["ppid"] = record.ppid;
  line["uid"] = record.uid;
  line["exe"] = record.exe;
  line["path"] = record.path;
  line["argv"] = record.argv;
  return json::compact(line);
}

std::string notRecordedLine(const std::string& time, uint64_t count) {
  json::Ordered line;
  line["time"] = time;
  line["not_recorded"] = count;
  line["note"] = "…" + std::to_string(count) + " execs not recorded";
  return json::compact(line);
}

TraceLog::TraceLog(std::string path, TraceBudget budget)
    : path_(std::move(path)), budget_(budget), tokens_(budget.burst) {}

bool TraceLog::admit(Clock::time_point now) {
  if (refilled_ != Clock::time_point{}) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(budget_.burst, tokens_ + seconds * budget_.perSecond);
  }
  refilled_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  ++dropped_;
  return false;
}

void TraceLog::write(const ExecRecord& record) {
  flushDropped(record.time);
  append(execRecordLine(record));
}

void TraceLog::flushDropped(const std::string& time) {
  if (dropped_ == 0) return;
  append(notRecordedLine(time, dropped_));
  dropped_ = 0;
}

void TraceLog::openCurrent() {
  // The directory is root's alone, but the file is still never followed
  // through a link: whatever is there that is not our regular file is left.
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (fd_ && (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd_.reset();
}

void TraceLog::append(const std::string& line) {
  struct stat st {};
  if (fd_ && ::fstat(fd_.get(), &st) == 0 &&
      static_cast<uint64_t>(st.st_size) > kTraceRotateBytes) {
    const std::string old = path_ + ".old";
    ::rename(path_.c_str(), old.c_str());
    fd_.reset();
  }
  if (!fd_) openCurrent();
  if (!fd_) return;
  const std::string out = line + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), out.data(), out.size());
}

}  // namespace pb::exec
