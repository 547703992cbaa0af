// SPDX-License-Identifier: Apache-2.0
#include "exec/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.hpp"

namespace pb::exec {

namespace {

// Writes each debug record to standard error and then to the log file, as one prefixed line built
// beforehand. Both go through this loop, which carries on after a short write or an interrupting
// signal and gives up on other errors.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool appendToOwnFile(const std::string& path, std::string_view line) {
  // O_NONBLOCK: a FIFO planted under this name must not stall the launcher.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0644));
  if (!fd) return false;
  struct stat info {};
  // Checked on the open descriptor, not the path, so the file examined is the one written to even
  // if the name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return false;
  }
  return writeAll(fd.get(), line);
}

void DebugLog::record(std::string_view message) const {
  if (!enabled_) return;
  std::string line = "[pb-exec] ";
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
  appendToOwnFile(path_, line);
}

}  // namespace pb::exec
