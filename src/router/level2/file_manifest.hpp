// SPDX-License-Identifier: Apache-2.0
#pragma once
// The file manifest of a level-2 run: what lies under a few host directories
// before and after an app ran natively, one line per non-directory entry.

#include <string>
#include <vector>

namespace pb {

// Regular files above this size are listed without a hash, so one huge file
// cannot make a snapshot slow.
inline constexpr long long kManifestHashLimit = 16LL << 20;

// Walks each root in turn (depth first, names in byte order, links not
// followed) and writes "path\tperm\tsize\tmtime\tuid\tcontent" per entry.
// Missing roots and entries that cannot be examined are skipped. The text
// always ends with one line feed. Files are hashed on several threads; the
// result is the same as a one-by-one walk.
std::string fileManifest(const std::vector<std::string>& roots);

}  // namespace pb
