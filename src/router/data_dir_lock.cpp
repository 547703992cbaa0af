// SPDX-License-Identifier: Apache-2.0
#include "router/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace pb {

Result<UniqueFd> lockDataDir(const std::string& dataDir) {
  const std::string path = dataDir + "/" + kDataDirLockFile;
  // Close-on-exec matters: a lock inherited by an app that daemonises would
  // outlive the router and keep every later router out.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return std::unexpected(sysError("open " + path, errno).wrap("lock data directory"));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      return std::unexpected(sysError("flock " + path, err).wrap("lock data directory"));
    }
    const auto holder = fs::readAll(fd.get(), path);
    const std::string pid = holder ? text::trimSpace(*holder) : "";
    return failf("data directory {} is in use by {} (lock file {})", dataDir,
                 pid.empty() ? "another pb-router" : "pb-router pid " + pid, path);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Only a help for the operator: the lock is what keeps a second router out.
  if (::ftruncate(fd.get(), 0) == 0) bestEffort(::pwrite(fd.get(), pid.data(), pid.size(), 0));
  return fd;
}

}  // namespace pb
