// SPDX-License-Identifier: Apache-2.0
#include "router/sys/launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/fs.hpp"
#include "router/http/log_writer.hpp"
#include "router/sys/watches.hpp"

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
  // open; it is the loop's alone, so nobody waits for it.
  Watches::unowned().output(std::move(readEnd),
                            [logFile = std::make_shared<UniqueFd>(std::move(logFile)),
                             writer = http::LogWriter(tag)](std::string_view chunk) {
                              if (*logFile) (void)fs::writeAll(logFile->get(), chunk);
                              writer.write(chunk);
                            });
  return pid;
}

}  // namespace pb
