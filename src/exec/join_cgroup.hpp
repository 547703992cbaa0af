// SPDX-License-Identifier: Apache-2.0
#pragma once
// Moving pb-exec itself into a cgroup: what it starts inherits it.

#include <string>

#include "common/error.hpp"

namespace pb::exec {

// Writes "0" (the writer itself) into cgroup.procs of PATH, a cgroup of the
// version 2 hierarchy named from its root. `ip netns exec` gives its
// command a /sys of its own without the hierarchy mounted; it is then
// mounted for the write, on a directory of its own, and let go.
Status joinCgroup(const std::string& path);

}  // namespace pb::exec
