// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whole-tree operations: copying a package tree, walking and removing one.
// Below the trusted root, every directory is opened relative to its parent
// without following links, so a link planted anywhere in the tree (an app
// can write to most of the trees these run over) is never followed: a copy
// skips links, a walk reports them without entering, a removal unlinks them.
// Only directories and regular files are ever opened; FIFOs, sockets and
// devices are skipped, so no walk can block on one.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace pb::fs {

struct CopyOptions {
  // When set, every created entry is given to this owner (uid and gid).
  std::optional<uid_t> owner;
  // Regular files are renamed into `dst` instead of copied, and so leave
  // `src`; a file on another file system is copied. For a source tree that
  // is thrown away afterwards and that nothing else writes.
  bool moveFiles = false;
};

// Copies `src` into `dst` (created with missing parents), walking in byte
// order of names: directories keep their permission bits, regular files have
// their contents copied into a new file with the source's permission bits;
// links, FIFOs, sockets and devices are skipped. An entry of another kind in
// the way in `dst` is replaced. The first error stops the copy.
Status copyTree(const std::string& src, const std::string& dst, const CopyOptions& options = {});

// Copies the entries of one open directory into another, as copyTree does;
// `shownSrc` and `shownDst` name the two in errors.
Status copyTreeAt(int srcDir, int dstDir, const std::string& shownSrc, const std::string& shownDst,
                  const CopyOptions& options);

// True when `dir` can be listed and holds no entries.
bool isEmptyDir(const std::string& dir);

// Removes a path and everything below it; a missing path is no error.
Status removeAll(const std::string& path);

// Removes the entry `name` of the open directory `parent` and everything
// below it; a missing entry is no error. `shown` names it in errors.
Status removeAt(int parent, const std::string& name, const std::string& shown);

// One entry met by a walk. `dirFd` is the directory holding it, reached
// without following links, so `name` relative to it is the entry itself.
struct WalkEntry {
  const std::string& relative;
  const struct stat& st;
  int dirFd;
  const std::string& name;
};

// Calls `visit` for every entry below `root` (not `root` itself), depth
// first, names in byte order. Links are reported but not entered.
Status walkAt(const std::string& root, const std::function<void(const WalkEntry&)>& visit);

// The same, for visitors that only need the relative path and the status.
Status walk(const std::string& root,
            const std::function<void(const std::string& relative, const struct stat& st)>& visit);

// The temporary directory: $TMPDIR, else /tmp.
std::string tempDir();

// A unique new directory in `parent` whose name begins with `prefix`,
// removed with everything in it on every way out of the scope that holds it.
class TempDir {
 public:
  static Result<TempDir> create(const std::string& prefix, const std::string& parent = tempDir());
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A unique new file (0600) in `parent` named `prefix`, six random
// characters and `suffix`, held open; its name is removed on every way out of
// the scope that holds it.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& prefix, const std::string& suffix,
                                 const std::string& parent = tempDir());
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  UniqueFd& descriptor() { return fd_; }

 private:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

}  // namespace pb::fs
