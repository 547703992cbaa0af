// SPDX-License-Identifier: Apache-2.0
#include "common/fs_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/fs.hpp"
#include "common/fs_beneath.hpp"
#include "common/unique_fd.hpp"

namespace pb::fs {

namespace {

// The names are collected in full and sorted by byte value, so callers can remove or rename
// entries while going through them. The duplicate shares its read position with dirFd, which has
// to arrive at the start of the directory and is left at its end.
Result<std::vector<std::string>> listSorted(int dirFd, const std::string& shown) {
  // fdopendir takes the descriptor over; the caller keeps its own.
  DIR* d = ::fdopendir(::dup(dirFd));
  if (!d) return std::unexpected(sysError("open " + shown, errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// fchmod sets the exact mode, which the mode passed at creation does not guarantee because the
// umask is taken off it.
void finishEntry(int fd, mode_t mode, const CopyOptions& options) {
  ::fchmod(fd, mode);
  if (options.owner) bestEffort(::fchown(fd, *options.owner, *options.owner));
}

Status copyContents(int in, int out, const std::string& src, const std::string& dst) {
  // The kernel copies (or shares extents) without a trip through user space;
  // a file system that cannot do that falls back to read and write.
  while (true) {
    // Null offsets make the kernel advance both files' own positions, so the fallback below
    // continues where this loop stopped. One call asks for at most 1 GiB and may copy less; 0
    // means end of file.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return std::unexpected(sysError("copy " + src, errno));
    }
    break;
  }
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read " + src, errno));
    }
    if (auto s = writeAll(out, std::string_view(buffer, static_cast<size_t>(n))); !s) {
      return std::unexpected(s.error().wrap("write " + dst));
    }
  }
}

// Renames the entry NAME of srcDir over whatever dstDir holds under that
// name, never through it; false when the two are on different file systems.
Result<bool> renameOver(int srcDir, int dstDir, const std::string& name, const std::string& shown) {
  // A rename cannot put a file over a directory, so the target is removed first. RENAME_NOREPLACE
  // then fails with EEXIST if something has reappeared, and the second round tries again. On EXDEV
  // the target is already gone and the caller copies instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto removed = removeAt(dstDir, name, shown); !removed)
      return std::unexpected(removed.error());
    if (::renameat2(srcDir, name.c_str(), dstDir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EXDEV) return false;
    if (errno != EEXIST) return std::unexpected(sysError("rename " + shown, errno));
  }
  return failf("rename {}: replaced while being moved", shown);
}

Status copyFileAt(int srcDir, int dstDir, const std::string& name, mode_t mode,
                  const std::string& shownSrc, const std::string& shownDst,
                  const CopyOptions& options) {
  // The source is opened even for a move: this rejects anything but a regular file before the
  // rename.
  auto in = openRegularAt(srcDir, name, O_RDONLY, shownSrc);
  if (!in) return std::unexpected(in.error());
  if (options.moveFiles) {
    // The descriptor still names the file after the rename: the permission
    // bits are set on the very file moved, as a copy would have them.
    auto moved = renameOver(srcDir, dstDir, name, shownDst);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) {
      finishEntry(in->get(), mode, options);
      return {};
    }
  }
  auto out = createFileForWriting(dstDir, name, mode, shownDst);
  if (!out) return std::unexpected(out.error());
  if (auto s = copyContents(in->get(), out->get(), shownSrc, shownDst); !s) return s;
  finishEntry(out->get(), mode, options);
  return {};
}

// Visits an entry before its children, with the relative path growing from "a" to "a/b". The
// references and dirFd in the WalkEntry are valid only during the call to visit.
Status walkDirAt(int dirFd, const std::string& shown, const std::string& relative,
                 const std::function<void(const WalkEntry&)>& visit) {
  auto names = listSorted(dirFd, shown);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    // An entry that cannot be examined, such as one deleted since the listing, is passed over
    // without ending the walk.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(WalkEntry{rel, st, dirFd, name});
    if (!S_ISDIR(st.st_mode)) continue;
    // The status dates from before the visit, so a visitor that removes a directory makes this
    // open fail and the walk stop.
    auto child = openDirNoFollow(dirFd, name, shown + "/" + name);
    if (!child) return std::unexpected(child.error());
    if (auto s = walkDirAt(child->get(), shown + "/" + name, rel, visit); !s) return s;
  }
  return {};
}

Result<UniqueFd> openRoot(const std::string& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + root, errno));
  return fd;
}

}  // namespace

Status copyTreeAt(int srcDir, int dstDir, const std::string& shownSrc, const std::string& shownDst,
                  const CopyOptions& options) {
  auto names = listSorted(srcDir, shownSrc);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const std::string from = shownSrc + "/" + name;
    const std::string to = shownDst + "/" + name;
    struct stat st {};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(sysError("lstat " + from, errno));
    }
    if (S_ISREG(st.st_mode)) {
      // Files keep only the read, write and execute bits (04755 becomes 0755), while directories
      // below also pass on set-group-ID and sticky bits.
      if (auto s = copyFileAt(srcDir, dstDir, name, st.st_mode & 0777, from, to, options); !s)
        return s;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    auto in = openDirNoFollow(srcDir, name, from);
    if (!in) return std::unexpected(in.error());
    // The directory may already exist with another mode, so 0755 is provisional and finishEntry
    // gives it the source's mode.
    auto out = openDirForWriting(dstDir, name, 0755, to);
    if (!out) return std::unexpected(out.error());
    finishEntry(out->get(), st.st_mode & 07777, options);
    if (auto s = copyTreeAt(in->get(), out->get(), from, to, options); !s) return s;
  }
  return {};
}

Status copyTree(const std::string& src, const std::string& dst, const CopyOptions& options) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return std::unexpected(sysError("lstat " + src, errno));
  if (!S_ISDIR(st.st_mode)) return failf("copy {}: not a directory", src);
  auto in = openRoot(src);
  if (!in) return std::unexpected(in.error());
  if (auto s = makeDirs(dst, 0755); !s) return s;
  auto out = openRoot(dst);
  if (!out) return std::unexpected(out.error());
  finishEntry(out->get(), st.st_mode & 07777, options);
  return copyTreeAt(in->get(), out->get(), src, dst, options);
}

// A directory that cannot be opened or listed also gives false, so false does not prove that it
// has entries.
bool isEmptyDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  const auto names = listSorted(fd.get(), dir);
  return names && names->empty();
}

Status removeAt(int parent, const std::string& name, const std::string& shown) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlinkError = errno;
  // Only a real directory is entered; a link that took its place meanwhile
  // fails the open and is reported, never followed.
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The unlink error is the one reported, since the failed open only shows that there is no
  // directory to enter.
  if (!dir) return std::unexpected(sysError("remove " + shown, unlinkError));
  auto names = listSorted(dir.get(), shown);
  if (!names) return std::unexpected(names.error());
  Status first;
  for (const auto& child : *names) {
    // A failed child does not stop its siblings: as much as possible is removed, the first error
    // is kept, and the directory itself is then left in place.
    if (auto s = removeAt(dir.get(), child, shown + "/" + child); !s && first) first = s;
  }
  if (!first) return first;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(sysError("remove " + shown, errno));
  }
  return {};
}

Status removeAll(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Trailing slashes are gone by now, so "/a/b/" splits into "/a" and "b", and "x" into "." and
  // "x". For "/" the name is empty and the call is refused.
  const auto slash = trimmed.rfind('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return failf("remove {}: not a removable path", path);
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return std::unexpected(sysError("remove " + path, errno));
  }
  return removeAt(dir.get(), name, path);
}

Status walkAt(const std::string& root, const std::function<void(const WalkEntry&)>& visit) {
  auto dir = openRoot(root);
  if (!dir) return std::unexpected(dir.error());
  return walkDirAt(dir->get(), root, "", visit);
}

Status walk(const std::string& root,
            const std::function<void(const std::string&, const struct stat&)>& visit) {
  return walkAt(root, [&](const WalkEntry& entry) { visit(entry.relative, entry.st); });
}

// An empty TMPDIR counts as unset.
std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Result<TempDir> TempDir::create(const std::string& prefix, const std::string& parent) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::unexpected(sysError("mkdtemp " + pattern, errno));
  return TempDir(std::move(pattern));
}

TempDir::~TempDir() {
  // A moved-from object has an empty path and removes nothing, so just one owner deletes the
  // directory. Errors are dropped, as a destructor cannot return them.
  if (!path_.empty()) (void)removeAll(path_);
}

Result<TempFile> TempFile::create(const std::string& prefix, const std::string& suffix,
                                  const std::string& parent) {
  std::string pattern = parent + "/" + prefix + "XXXXXX" + suffix;
  // The suffix length tells mkostemps where the six X's end: with ".json" it is 5. They are
  // replaced in place, so pattern becomes the real path.
  UniqueFd fd(::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + pattern, errno));
  return TempFile(std::move(fd), std::move(pattern));
}

TempFile::~TempFile() {
  // Only the name goes here; the contents stay reachable through descriptors that are still open.
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace pb::fs
