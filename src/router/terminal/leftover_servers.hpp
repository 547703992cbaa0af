// SPDX-License-Identifier: Apache-2.0
#pragma once
// Terminal servers an earlier run of the router left behind. Nothing ends
// them when the router dies, and they hold the loopback ports that a new run
// hands out again, so the router ends them at start. A process counts as
// one by its command line alone, never by its program's name: it is the
// router's own user's, its base path is an app's "/ttyd/<id>", and the shell
// it runs is entered at that app's merged root in this router's apps
// directory, so the servers of a router on another data directory are left
// alone.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "router/sys/system_calls.hpp"

namespace pb {

// True when ARGV, a process's command line, is that of the terminal server
// of an app under APPS_DIR.
bool isTerminalServerOf(const std::vector<std::string>& argv, const std::string& appsDir);

// Ends every such process under PROC_ROOT: SIGTERM, on which a server hangs
// up its shells and exits, then SIGKILL for one still there after GRACE.
// Each is signalled through a handle taken before its command line is read
// again, so a pid given to another process meanwhile is never signalled.
// Returns the pids it signalled.
std::vector<pid_t> endLeftoverTerminalServers(
    SystemCalls& sys, const std::string& appsDir, const std::string& procRoot = "/proc",
    std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace pb
