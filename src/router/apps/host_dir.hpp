// SPDX-License-Identifier: Apache-2.0
#pragma once
// The directory a level-2 app runs in on the host is the app's own only while
// it carries the app's marker: a directory of that name made by anybody else
// is never trusted, written to or removed.

#include "router/apps/app_layout.hpp"

namespace pb {

// The marker is a regular file (not followed through a link) holding the id.
bool carriesHostDirMarker(const AppLayout& layout);

}  // namespace pb
