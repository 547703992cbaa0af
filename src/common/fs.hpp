// SPDX-License-Identifier: Apache-2.0
#pragma once
// File helpers. Everything named *NoFollow is for places an app can write to
// (its data, config, cache, log, dev, native-state, upper and merged trees and
// its installed tree): an entry there is used only when it is itself a
// regular file, and a symbolic link is treated as absent, so an app can never
// make the router read or write a host file through a link it planted.

#include <sys/types.h>

#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace pb::fs {

Result<std::string> readFile(const std::string& path);

// Writes a temporary file beside `path` and renames it over `path`, so a
// reader sees the old or the new contents, never half a file.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates missing parents; the mode applies to directories it creates.
Status makeDirs(const std::string& path, mode_t mode = 0755);

// Readers: fail when the entry is missing, a link or not a regular file.
Result<UniqueFd> openRegularNoFollow(const std::string& path, int flags);
Result<std::string> readRegularNoFollow(const std::string& path);
// Reads to the end; `path` only names the file in the error.
Result<std::string> readAll(int fd, const std::string& path);
// Empties an existing regular file in place; links and other kinds are refused.
Status truncateRegularNoFollow(const std::string& path);

// Appends to (or creates) a regular file; a link or any other kind of entry
// at the path is refused and left as it is.
Result<UniqueFd> openAppendNoFollow(const std::string& path, mode_t mode);

// A symbolic link in the way is removed and the file created afresh.
Status writeFileNoFollow(const std::string& path, std::string_view data, mode_t mode);

Status writeAll(int fd, std::string_view data);

}  // namespace pb::fs
