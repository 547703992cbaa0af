// SPDX-License-Identifier: Apache-2.0
#include "router/sys/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/fs.hpp"
#include "router/http/log_writer.hpp"

namespace pb {

Result<pid_t> startWithOutput(const Command& command, const std::string& logPath,
                              const std::string& tag) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  auto pid = spawnProcess(command, writeEnd.get());
  writeEnd.reset();
  if (!pid) return std::unexpected(pid.error());

  auto file = fs::openAppendNoFollow(logPath, 0644);
  UniqueFd logFile = file ? std::move(*file) : UniqueFd();
  // The copy outlives the command when a daemon it started keeps the output
  // open; waiting for it would hold up whoever waits for the command.
  std::thread([readEnd = std::move(readEnd), logFile = std::move(logFile),
               writer = http::LogWriter(tag)]() {
    char buffer[16384];
    while (true) {
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::string_view chunk(buffer, static_cast<size_t>(n));
      if (logFile) (void)fs::writeAll(logFile.get(), chunk);
      writer.write(chunk);
    }
  }).detach();
  return pid;
}

}  // namespace pb
