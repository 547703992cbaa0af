#include "exec/trace_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/error.hpp"

namespace pb::exec {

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

void TraceLog::write(const ExecTraceRecord& record) {
  flushDropped(record.time);
  append(encodeExecTraceRecord(record));
}

void TraceLog::flushDropped(const std::string& time) {
  if (dropped_ == 0) return;
  append(encodeExecTraceRecord(notRecordedRecord(time, dropped_)));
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
      static_cast<uint64_t>(st.st_size) > kExecTraceRotateBytes) {
    // Several tracers (the app's, a terminal's) write the same file. Only
    // the one that finds its file still current moves it aside; the others
    // go on in the new one, or each would push the previous generation out.
    ::flock(fd_.get(), LOCK_EX);
    struct stat current {};
    if (::stat(path_.c_str(), &current) == 0 && current.st_dev == st.st_dev &&
        current.st_ino == st.st_ino) {
      const std::string old = path_ + kExecTraceOldSuffix;
      ::rename(path_.c_str(), old.c_str());
    }
    fd_.reset();  // and with it the lock
  }
  if (!fd_) openCurrent();
  if (!fd_) return;
  const std::string out = line + "\n";
  bestEffort(::write(fd_.get(), out.data(), out.size()));
}

}  // namespace pb::exec
