#include "common/fs_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/fs.hpp"
#include "common/unique_fd.hpp"

namespace pb::fs {

namespace {

Result<std::vector<std::string>> listSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(sysError("open " + dir, errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Status finishCopy(int out, mode_t mode, const CopyOptions& options) {
  ::fchmod(out, mode);
  if (options.owner) (void)::fchown(out, *options.owner, *options.owner);
  return {};
}

Status copyFile(const std::string& src, const std::string& dst, mode_t mode,
                const CopyOptions& options) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::unexpected(sysError("open " + src, errno));
  // An existing link at the destination is replaced, never written through.
  struct stat existing {};
  if (::lstat(dst.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) ::unlink(dst.c_str());
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return std::unexpected(sysError("open " + dst, errno));
  // The kernel copies (or shares extents) without a trip through user space;
  // a file system that cannot do that falls back to read and write.
  bool kernelCopy = true;
  while (kernelCopy) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) return finishCopy(out.get(), mode, options);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return std::unexpected(sysError("copy " + src, errno));
      }
      kernelCopy = false;
    }
  }
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("read " + src, errno));
    }
    if (auto s = writeAll(out.get(), std::string_view(buffer, static_cast<size_t>(n))); !s) {
      return std::unexpected(s.error().wrap("write " + dst));
    }
  }
  return finishCopy(out.get(), mode, options);
}

Status copyDir(const std::string& src, const std::string& dst, mode_t mode,
               const CopyOptions& options) {
  if (auto s = makeDirs(dst, 0755); !s) return s;
  ::chmod(dst.c_str(), mode);
  if (options.owner) (void)::lchown(dst.c_str(), *options.owner, *options.owner);
  auto names = listSorted(src);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const std::string from = src + "/" + name;
    const std::string to = dst + "/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return std::unexpected(sysError("lstat " + from, errno));
    if (S_ISLNK(st.st_mode)) continue;
    const Status s = S_ISDIR(st.st_mode) ? copyDir(from, to, st.st_mode & 07777, options)
                                         : copyFile(from, to, st.st_mode & 0777, options);
    if (!s) return s;
  }
  return {};
}

Status walkDir(const std::string& root, const std::string& relative,
               const std::function<void(const std::string&, const struct stat&)>& visit) {
  auto names = listSorted(relative.empty() ? root : root + "/" + relative);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    visit(rel, st);
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walkDir(root, rel, visit); !s) return s;
    }
  }
  return {};
}

}  // namespace

Status copyTree(const std::string& src, const std::string& dst, const CopyOptions& options) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return std::unexpected(sysError("lstat " + src, errno));
  if (!S_ISDIR(st.st_mode)) return failf("copy {}: not a directory", src);
  return copyDir(src, dst, st.st_mode & 07777, options);
}

bool isEmptyDir(const std::string& dir) {
  const auto names = listSorted(dir);
  return names && names->empty();
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return failf("remove {}: {}", path, ec.message());
  return {};
}

Status walk(const std::string& root,
            const std::function<void(const std::string&, const struct stat&)>& visit) {
  return walkDir(root, "", visit);
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Result<std::string> makeTempDir(const std::string& prefix, const std::string& parent) {
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::unexpected(sysError("mkdtemp " + pattern, errno));
  return pattern;
}

}  // namespace pb::fs
