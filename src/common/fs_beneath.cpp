#include "common/fs_beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fs_tree.hpp"

namespace pb::fs {

namespace {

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

// Opens (creating when missing) one directory component under `parent`.
Result<UniqueFd> openChildDir(int parent, const std::string& name, mode_t mode,
                              const std::string& shownPath) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(sysError("mkdir " + shownPath, errno));
    }
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      ::unlinkat(parent, name.c_str(), 0);
      continue;
    }
    return std::unexpected(sysError("open " + shownPath, errno));
  }
  return failf("open {}: replaced while being prepared", shownPath);
}

void apply(int fd, const EntrySetup& setup) {
  if (setup.owner) {
    while (::fchown(fd, *setup.owner, *setup.owner) != 0 && errno == EINTR) {
    }
  }
  if (setup.chmod) ::fchmod(fd, *setup.chmod);
}

Result<UniqueFd> openParent(const std::string& base, const std::vector<std::string>& parts,
                            size_t count, mode_t mode) {
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(sysError("open " + base, errno));
  std::string shown = base;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i] == "..") return failf("prepare {}: path leaves its base", shown);
    shown += "/" + parts[i];
    auto next = openChildDir(dir.get(), parts[i], mode, shown);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  return dir;
}

}  // namespace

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
  auto parent = openParent(base, parts, parts.size() - 1, 0755);
  if (!parent) return parent;
  const std::string& name = parts.back();
  const std::string shown = base + "/" + relative;
  for (int attempt = 0; attempt < 2; ++attempt) {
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
    if (errno != ELOOP) return std::unexpected(sysError("open " + shown, errno));
    ::unlinkat(parent->get(), name.c_str(), 0);
  }
  return failf("open {}: replaced while being prepared", shown);
}

void chownTreeNoFollow(const std::string& root, uid_t owner) {
  (void)walk(root, [&](const std::string& relative, const struct stat&) {
    ::lchown((root + "/" + relative).c_str(), owner, owner);
  });
}

}  // namespace pb::fs
