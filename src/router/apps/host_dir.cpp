// SPDX-License-Identifier: Apache-2.0
#include "router/apps/host_dir.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"

namespace pb {

// Compares the marker's trimmed text with the app id; a marker that cannot be read counts as
// absent.
bool carriesHostDirMarker(const AppLayout& layout) {
  const auto marker = fs::readRegularNoFollow(layout.hostDirMarker());
  return marker && text::trimSpace(*marker) == layout.appID();
}

}  // namespace pb
