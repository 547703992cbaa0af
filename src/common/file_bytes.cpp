// SPDX-License-Identifier: Apache-2.0
#include "common/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"

namespace pb {

// Reads until read() returns 0 instead of asking for the size first, so files that report no size,
// such as those in /proc, are still read whole. An error midway discards what was read.
Result<std::string> readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + path, errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read " + path, errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// Writes a temporary file beside the target and renames it over the target as the last step, so a
// reader opening the path finds either the old content or the new. Sharing the directory matters
// because rename cannot cross file systems.
Status replaceFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp =
      (slash == std::string::npos ? std::string() : dir) + "." + base + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + path, errno));
  // The error argument is built before this runs, so unlink cannot overwrite the errno it reports.
  auto abandon = [&](Error error) -> Status {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };

  struct stat existing {};
  unsigned finalMode;
  // An existing file keeps its permissions; `mode` applies only when stat fails, as for a new
  // file.
  if (::stat(path.c_str(), &existing) == 0) {
    finalMode = existing.st_mode & 07777;
  } else {
    // The umask can be read only by setting it, so it is put back at once. Mode 0644 under a mask
    // of 027 gives 0640.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    finalMode = mode & ~mask;
  }
  if (::fchmod(fd.get(), finalMode) != 0) return abandon(sysError("write " + path, errno));

  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(sysError("write " + path, errno));
    }
    done += static_cast<size_t>(n);
  }
  // Syncing before the rename keeps a crash from leaving the final name on data that never reached
  // the disk.
  if (::fsync(fd.get()) != 0) return abandon(sysError("write " + path, errno));
  if (::close(fd.release()) != 0) return abandon(sysError("write " + path, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(sysError("rename " + path, errno));
  return {};
}

}  // namespace pb
