// SPDX-License-Identifier: Apache-2.0
#pragma once
// Gives a bind mount something to land on inside the sandbox root.
//
// The root is writable by the app, so any part of a target path may be a
// symbolic link planted there. Every lookup below is resolved with the root
// as its "/" (openat2 RESOLVE_IN_ROOT): a link is followed the way the app
// itself would see it, and never leads to a host file. The result is a
// descriptor, so the mount lands on exactly the object that was checked.

#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace pb::exec {

// Opens `inside` (an absolute, clean path) within the root directory open as
// `rootFd`, with `flags` (O_CLOEXEC is added). Returns -errno on failure.
int openInRoot(int rootFd, const std::string& inside, int flags, unsigned mode = 0);

// Makes the target for `source` at `inside`: a directory (with missing
// parents, 0755) for a directory source; otherwise the missing parents and an
// empty file with the source's permission bits. An empty directory standing
// where a file is needed is removed first; a non-empty one is an error.
// An existing file keeps its contents. `rootfs` is the root's host path, used
// only in messages. Returns an O_PATH descriptor of the target.
Result<UniqueFd> prepareBindTarget(const std::string& source, int rootFd, const std::string& rootfs,
                                   const std::string& inside);

}  // namespace pb::exec
