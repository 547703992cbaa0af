#pragma once
// Whole-tree operations: copying a package tree and removing one. Symbolic
// links are never followed: a copy skips them and a removal unlinks them.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace pb::fs {

struct CopyOptions {
  // When set, every created entry is given to this owner (uid and gid).
  std::optional<uid_t> owner;
};

// Copies `src` into `dst` (created with missing parents), walking in byte
// order of names: directories keep their permission bits, links are skipped,
// everything else has its contents copied into a file with the source's
// permission bits. The first error stops the copy.
Status copyTree(const std::string& src, const std::string& dst, const CopyOptions& options = {});

// True when `dir` can be listed and holds no entries.
bool isEmptyDir(const std::string& dir);

// Removes a path and everything below it; a missing path is no error.
Status removeAll(const std::string& path);

// Calls `visit` for every entry below `root` (not `root` itself), depth
// first, names in byte order, with its path relative to `root`. Links are
// reported but not entered.
Status walk(const std::string& root,
            const std::function<void(const std::string& relative, const struct stat& st)>& visit);

// The temporary directory: $TMPDIR, else /tmp.
std::string tempDir();

// A unique new directory in `parent` whose name begins with `prefix`.
Result<std::string> makeTempDir(const std::string& prefix, const std::string& parent = tempDir());

}  // namespace pb::fs
