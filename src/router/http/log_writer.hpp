#pragma once
// logWriter: the sink for a child process's output (apps as "app:<id>",
// terminal servers as "ttyd:<id>"). Every chunk becomes one process-log entry
// "[tag] text" with the text trimmed at both ends.

#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace pb::http {

class LogWriter {
 public:
  explicit LogWriter(std::string tag) : tag_(std::move(tag)) {}
  // Always takes the whole chunk; an empty chunk still logs an entry.
  size_t write(std::string_view chunk) const;
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_;
};

// Reads the descriptor until end of file, one log entry per read.
void pumpToLog(int fd, const LogWriter& writer);

// A pipe whose write end is meant for a child's standard output and error;
// a thread logs what arrives until every copy of the write end is closed.
// Close (or pass to the child and then close) writeEnd in the parent, and
// join or detach `pump`.
struct LogPipe {
  UniqueFd writeEnd;
  std::thread pump;
};
Result<LogPipe> startLogPipe(std::string tag);

}  // namespace pb::http
