// SPDX-License-Identifier: Apache-2.0
#pragma once
// Applies a checked plan to the system: joins the network namespace, makes
// the bind mounts, starts the command in a new user and mount namespace
// under the changed root, waits for it and undoes the mounts.

#include "common/error.hpp"
#include "exec/debug_log.hpp"
#include "exec/plan.hpp"

namespace pb::exec {

// Returns the launcher's exit status (the command's, or 255 when a signal
// ended it), or the launcher's own failure. Every bind mount made is undone,
// last first, before this returns either way.
Result<int> launch(const Plan& plan, const DebugLog& log);

}  // namespace pb::exec
