// SPDX-License-Identifier: Apache-2.0
#pragma once
// Apps in the native package layout: the state directories kept beside the
// version tree, and the daemons they record in *.pid files.

#include <string>

#include "router/apps/app_layout.hpp"
#include "router/apps/installed_app.hpp"
#include "router/sys/system_calls.hpp"

namespace pb {

// The state directories, filled from the package on a first start, and the
// mount points below the sandbox root they are bound onto.
void prepareNativeState(const InstalledApp& app, const AppLayout& layout,
                        const std::string& versionDir);
// Whether a recorded daemon lives. At levels 0 and 1 a recorded pid counts
// only while it names a process of the app's own uid.
bool nativeProcessAlive(SystemCalls& sys, const AppLayout& layout, const InstalledApp& app);
// Terminates the recorded daemons, kills those left after a grace and
// removes their pid files.
void stopNativeProcesses(SystemCalls& sys, const AppLayout& layout, const InstalledApp& app);

}  // namespace pb
