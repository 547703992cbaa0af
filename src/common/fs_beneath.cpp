// SPDX-License-Identifier: Apache-2.0
#include "common/fs_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fs_tree.hpp"

namespace pb::fs {

namespace {

// Empty and "." parts are dropped, so "a//./b/" gives {a, b} and a leading slash has no effect. A
// ".." is kept, and openParent refuses it.
std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// The owner is set before the mode because chown can clear set-user-ID and set-group-ID bits that
// a chmod has just set.
void apply(int fd, const EntrySetup& setup) {
  if (setup.owner) {
    while (::fchown(fd, *setup.owner, *setup.owner) != 0 && errno == EINTR) {
    }
  }
  if (setup.chmod) ::fchmod(fd, *setup.chmod);
}

// Opens the first count components one inside the other, creating missing ones, and returns the
// last. For {a, b} and count 2 it opens a in base, then b in a; with count 0 the result is base
// itself.
Result<UniqueFd> openParent(const std::string& base, const std::vector<std::string>& parts,
                            size_t count, mode_t mode) {
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(sysError("open " + base, errno));
  std::string shown = base;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i] == "..") return failf("prepare {}: path leaves its base", shown);
    shown += "/" + parts[i];
    auto next = openDirForWriting(dir.get(), parts[i], mode, shown);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return dir;
}

// The app can put an entry back between our removal and creation; two
// rounds are enough for anything but a deliberate race, which then fails.
constexpr int kAttempts = 2;

}  // namespace

Result<UniqueFd> openDirForWriting(int parent, const std::string& name, mode_t mode,
                                   const std::string& shown) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // EEXIST is accepted, so the same pass serves a new and an existing directory; an existing one
    // keeps its mode.
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(sysError("mkdir " + shown, errno));
    }
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    // ELOOP or ENOTDIR means that a link or another kind of entry holds the name, so it is removed
    // and the next round creates the directory. The removal's result can be ignored because an
    // entry still there fails the next round.
    if (errno != ELOOP && errno != ENOTDIR)
      return std::unexpected(sysError("open " + shown, errno));
    (void)removeAt(parent, name, shown);
  }
  return failf("open {}: replaced while being prepared", shown);
}

Result<UniqueFd> createFileForWriting(int parent, const std::string& name, mode_t mode,
                                      const std::string& shown) {
  // Always a new inode: an existing entry may be a FIFO, a device or a hard
  // link to a file elsewhere, and writing into any of them would block or
  // change something that is not the app's.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto removed = removeAt(parent, name, shown); !removed)
      return std::unexpected(removed.error());
    UniqueFd fd(
        ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return fd;
    // O_EXCL refuses even a dangling link, so EEXIST means that something reappeared after
    // removeAt, and only that is worth another round.
    if (errno != EEXIST) return std::unexpected(sysError("create " + shown, errno));
  }
  return failf("create {}: replaced while being written", shown);
}

Result<UniqueFd> openDirBeneath(const std::string& base, const std::string& relative) {
  UniqueFd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(sysError("open " + base, errno));
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // The kernel checks the whole path in one resolution: an absolute path, a ".." above base or a
  // link fails the call. A ".." that stays inside is accepted, unlike in openParent.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root.get(), relative.c_str(), &how, sizeof how);
  if (fd < 0) return std::unexpected(sysError("open " + base + "/" + relative, errno));
  return UniqueFd(static_cast<int>(fd));
}

Result<UniqueFd> openDirNoFollow(int parent, const std::string& name, const std::string& shown) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + shown, errno));
  return fd;
}

namespace {

// Opened with O_NONBLOCK, so that a FIFO in a file's place never hangs the
// open: it is refused here, and a regular file gets its blocking reads back.
Result<UniqueFd> requireRegular(UniqueFd fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sysError("stat " + shown, errno));
  if (!S_ISREG(st.st_mode)) return failf("open {}: not a regular file", shown);
  const int fileFlags = ::fcntl(fd.get(), F_GETFL);
  if (fileFlags >= 0) ::fcntl(fd.get(), F_SETFL, fileFlags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<UniqueFd> openRegularAt(int parent, const std::string& name, int flags,
                               const std::string& shown) {
  UniqueFd fd(
      ::openat(parent, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + shown, errno));
  return requireRegular(std::move(fd), shown);
}

Result<UniqueFd> openRegularBeneath(int root, const std::string& relative, int flags,
                                    const std::string& shown) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (fd < 0) {
    // A path that would leave root (EXDEV) is reported as absent too, just like a link (ELOOP).
    const int err = errno == ELOOP || errno == EXDEV ? ENOENT : errno;
    return std::unexpected(sysError("open " + shown, err));
  }
  return requireRegular(UniqueFd(static_cast<int>(fd)), shown);
}

// createMode applies to every directory created on the way, while owner and chmod reach only the
// last one. An empty relative prepares base itself.
Result<UniqueFd> ensureDirBeneath(const std::string& base, const std::string& relative,
                                  const EntrySetup& setup) {
  const auto parts = components(relative);
  auto dir = openParent(base, parts, parts.size(), setup.createMode);
  if (!dir) return dir;
  apply(dir->get(), setup);
  return dir;
}

Result<UniqueFd> ensureFileBeneath(const std::string& base, const std::string& relative,
                                   const EntrySetup& setup) {
  const auto parts = components(relative);
  if (parts.empty()) return failf("prepare {}: no file name", base);
  // Missing parents are created with 0755; the setup is for the file alone.
  auto parent = openParent(base, parts, parts.size() - 1, 0755);
  if (!parent) return parent;
  const std::string& name = parts.back();
  const std::string shown = base + "/" + relative;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // O_CREAT without O_EXCL or O_TRUNC keeps an existing file and its contents. O_NONBLOCK lets a
    // FIFO open at once, so that the check below can refuse it.
    UniqueFd fd(::openat(parent->get(), name.c_str(),
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         setup.createMode));
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return failf("prepare {}: not a regular file", shown);
      }
      apply(fd.get(), setup);
      return fd;
    }
    // Only a link is cleared away and retried; a directory in the way is an error and stays in
    // place.
    if (errno != ELOOP) return std::unexpected(sysError("open " + shown, errno));
    ::unlinkat(parent->get(), name.c_str(), 0);
  }
  return failf("open {}: replaced while being prepared", shown);
}

}  // namespace pb::fs
