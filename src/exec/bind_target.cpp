// SPDX-License-Identifier: Apache-2.0
#include "exec/bind_target.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "exec/plan.hpp"

namespace pb::exec {

namespace {

std::string hostPath(const std::string& rootfs, const std::string& inside) {
  return cleanPath(rootfs + "/" + inside);
}

// Creates each missing directory of `inside` below the root and returns the
// last one, opened O_PATH. Each step is resolved again from the root, so a
// link anywhere on the way stays inside it.
Result<UniqueFd> makeDirsInRoot(int rootFd, const std::string& rootfs, const std::string& inside) {
  UniqueFd current(openInRoot(rootFd, "/", O_PATH | O_DIRECTORY));
  if (!current) return std::unexpected(sysError("open " + rootfs, errno));
  std::string prefix;
  size_t start = 1;
  while (start < inside.size()) {
    auto slash = inside.find('/', start);
    if (slash == std::string::npos) slash = inside.size();
    const std::string name = inside.substr(start, slash - start);
    prefix += "/" + name;
    start = slash + 1;

    int fd = openInRoot(rootFd, prefix, O_PATH | O_DIRECTORY);
    if (fd == -ENOENT) {
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(sysError("mkdir " + hostPath(rootfs, prefix), errno));
      }
      fd = openInRoot(rootFd, prefix, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return std::unexpected(sysError("mkdir " + hostPath(rootfs, prefix), -fd));
    current.reset(fd);
  }
  return current;
}

}  // namespace

int openInRoot(int rootFd, const std::string& inside, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // Magic links (/proc/self/fd/N and friends) could jump anywhere; the app's
  // /proc is the host's.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const std::string relative = inside == "/" ? "." : inside.substr(1);
  const long fd = ::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

Result<UniqueFd> prepareBindTarget(const std::string& source, int rootFd, const std::string& rootfs,
                                   const std::string& inside) {
  struct stat sourceInfo {};
  if (::stat(source.c_str(), &sourceInfo) != 0) {
    return std::unexpected(sysError("stat " + source, errno));
  }
  if (S_ISDIR(sourceInfo.st_mode)) return makeDirsInRoot(rootFd, rootfs, inside);

  const std::string target = hostPath(rootfs, inside);
  if (inside == "/") return std::unexpected(sysError("remove " + target, EBUSY));
  const auto slash = inside.rfind('/');
  const std::string name = inside.substr(slash + 1);
  auto parent = makeDirsInRoot(rootFd, rootfs, slash == 0 ? "/" : inside.substr(0, slash));
  if (!parent) return std::unexpected(parent.error());
  const int dir = parent->get();

  struct stat targetInfo {};
  bool missing = ::fstatat(dir, name.c_str(), &targetInfo, AT_SYMLINK_NOFOLLOW) != 0;
  if (missing && errno != ENOENT) return std::unexpected(sysError("stat " + target, errno));
  if (!missing && S_ISDIR(targetInfo.st_mode)) {
    // Only an empty directory gives way; anything in it belongs to someone.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
      return std::unexpected(sysError("remove " + target, errno));
    }
    missing = true;
  }
  if (missing) {
    const int created =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                 sourceInfo.st_mode & 0777);
    if (created < 0) return std::unexpected(sysError("open " + target, errno));
    ::close(created);
    UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(sysError("open " + target, errno));
    return fd;
  }
  // An existing file, or a link resolved the way the app would see it.
  const int fd = openInRoot(rootFd, inside, O_PATH);
  if (fd < 0) return std::unexpected(sysError("open " + target, -fd));
  return UniqueFd(fd);
}

}  // namespace pb::exec
