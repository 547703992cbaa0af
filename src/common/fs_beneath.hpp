#pragma once
// Preparing entries inside a tree that an app can write to (its sandbox root,
// its /dev, its persistent directories). Every component below the trusted
// base is opened with O_NOFOLLOW: a symbolic link planted anywhere on the
// way is removed and replaced by a real directory or file, so an owner or
// mode change can never land on a host file the link pointed at.

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace pb::fs {

struct EntrySetup {
  mode_t createMode = 0755;
  std::optional<mode_t> chmod = std::nullopt;  // applied to the opened entry
  std::optional<uid_t> owner = std::nullopt;   // uid and gid, applied to the opened entry
};

// Creates base/relative (with missing parents) as a directory and applies the
// setup to it. `base` itself is trusted and may be reached through links.
Result<UniqueFd> ensureDirBeneath(const std::string& base, const std::string& relative,
                                  const EntrySetup& setup);

// Creates base/relative as an empty regular file when missing (parents must
// exist) and applies the setup to it.
Result<UniqueFd> ensureFileBeneath(const std::string& base, const std::string& relative,
                                   const EntrySetup& setup);

// Gives every entry below `root` (not following links) to `owner`.
void chownTreeNoFollow(const std::string& root, uid_t owner);

}  // namespace pb::fs
