// SPDX-License-Identifier: Apache-2.0
#pragma once
// The logs an app's run leaves behind: the launcher's output, the audit log
// and the log files of its package.

#include "router/apps/app_layout.hpp"

namespace pb {

// Empties the app's logs in place; each is truncated only when it is itself a
// regular file. Notes the clearing beside the audit log, so the empty log is
// read as the new baseline. How many were emptied.
int clearAppLogs(const AppLayout& layout);

}  // namespace pb
