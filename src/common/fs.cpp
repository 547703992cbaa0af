// SPDX-License-Identifier: Apache-2.0
#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "common/fs_beneath.hpp"

namespace pb::fs {

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read " + path, errno));
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + path, errno));
  return readAll(fd.get(), path);
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::random_device seed;
  const std::string temp = fmt::format("{}.tmp-{:08x}", path, seed());
  // O_EXCL makes a name that already exists an error, so no other file is overwritten. The umask
  // trims the mode given here, which is why fchmod sets it again.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(sysError("open " + temp, errno));
  ::fchmod(fd.get(), mode);
  if (auto s = writeAll(fd.get(), data); !s || ::fsync(fd.get()) != 0) {
    // s tells which step failed, since fsync is skipped after a failed write. The error is built
    // before unlink can change errno.
    const Error error = s ? sysError("sync " + temp, errno) : s.error();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(sysError("rename " + temp, err));
  }
  return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
  std::filesystem::path current;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn. Directories that exist keep their mode.
  for (const auto& part : std::filesystem::path(path)) {
    current /= part;
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(sysError("mkdir " + current.string(), errno));
    }
  }
  // EEXIST is also what mkdir reports for a regular file, so the loop alone does not prove that
  // the path is a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(sysError("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return failf("mkdir {}: not a directory", path);
  return {};
}

Result<UniqueFd> openRegularNoFollow(const std::string& path, int flags) {
  return openRegularAt(AT_FDCWD, path, flags, path);
}

Result<std::string> readRegularNoFollow(const std::string& path) {
  auto fd = openRegularNoFollow(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return readAll(fd->get(), path);
}

Status truncateRegularNoFollow(const std::string& path) {
  auto fd = openRegularNoFollow(path, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(sysError("truncate " + path, errno));
  return {};
}

namespace {
void removeIfSymlink(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, and unlink removes the link while its target stays.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
}
}  // namespace

Result<UniqueFd> openAppendNoFollow(const std::string& path, mode_t mode) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no reader; the fstat below turns
  // away whatever is not a regular file.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(sysError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failf("open {}: not a regular file", path);
  }
  return fd;
}

Status writeFileNoFollow(const std::string& path, std::string_view data, mode_t mode) {
  removeIfSymlink(path);
  // Opened without O_TRUNC, so nothing is cut before the type check passes. An existing file is
  // rewritten in place and keeps its mode.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(sysError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failf("open {}: not a regular file", path);
  }
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(sysError("truncate " + path, errno));
  return writeAll(fd.get(), data);
}

}  // namespace pb::fs
