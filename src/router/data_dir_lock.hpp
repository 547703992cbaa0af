// SPDX-License-Identifier: Apache-2.0
#pragma once
// One router per data directory: a second one on the same directory would
// rebuild the bridge and restart the first one's apps under it.

#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace pb {

inline constexpr const char* kDataDirLockFile = ".pb-router.lock";

// Takes the lock file of `dataDir` for as long as the returned descriptor is
// open, and writes this process's id into it. When another process holds it,
// the error names that process (as far as its id can be read) and the directory.
Result<UniqueFd> lockDataDir(const std::string& dataDir);

}  // namespace pb
