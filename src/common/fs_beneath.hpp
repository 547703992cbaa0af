// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reaching entries inside a tree that an app can write to (its sandbox root,
// its /dev, its persistent directories, its installed version). Every
// component below the trusted base is opened relative to its parent with
// O_NOFOLLOW: a symbolic link planted anywhere on the way is never followed.
// Writers remove whatever stands where they need a directory or a file and
// create it afresh; readers treat anything but a regular file as absent and
// never block on a FIFO or a device. So a copy, an owner or mode change or a
// removal can never land on a host file a link pointed at.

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

// The directory `name` in `parent`, created with `mode` when missing; a link
// or any other kind of entry in its place is removed first. `shown` names
// the entry in errors.
Result<UniqueFd> openDirForWriting(int parent, const std::string& name, mode_t mode,
                                   const std::string& shown);

// A new, empty regular file `name` in `parent` with `mode`; whatever was
// there before (a file, a link, a directory tree, a FIFO) is removed first.
Result<UniqueFd> createFileForWriting(int parent, const std::string& name, mode_t mode,
                                      const std::string& shown);

// An existing directory base/relative, reached without following a link
// anywhere below `base` (nor leaving it through "..").
Result<UniqueFd> openDirBeneath(const std::string& base, const std::string& relative);

// An existing directory `name` in `parent`; a link there is an error.
Result<UniqueFd> openDirNoFollow(int parent, const std::string& name, const std::string& shown);

// An existing regular file `name` in `parent` (AT_FDCWD and a path serve as
// well), opened with `flags`; a link, a FIFO, a socket or a device is
// refused without blocking.
Result<UniqueFd> openRegularAt(int parent, const std::string& name, int flags,
                               const std::string& shown);

// An existing regular file root/relative, opened with `flags` in one step,
// without following a link anywhere on the way nor leaving `root`; a link on
// the way reads as absent (ENOENT), and a FIFO, a socket or a device is
// refused without blocking.
Result<UniqueFd> openRegularBeneath(int root, const std::string& relative, int flags,
                                    const std::string& shown);

}  // namespace pb::fs
