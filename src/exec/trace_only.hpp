// SPDX-License-Identifier: Apache-2.0
#pragma once
// The trace-only start: for a command that runs on the host as its caller
// (an app's level-2 start script, as root), with nothing of the sandbox.
// pb-exec starts the tracer, has it follow this process, puts the exec
// filter on itself and becomes the command, so the command keeps pb-exec's pid, working directory,
// environment, ids and capabilities, and every exec from its first
// instruction on, of it and of all it starts (daemons that leave its session
// included), is in the trace.
//
// The filter is installed with root's CAP_SYS_ADMIN, without no_new_privs,
// and the tracer holds CAP_SYS_PTRACE, so setuid programs work as they would
// untraced: what the command may do on the host is unchanged. What it cannot see: processes the
// host's own services start on the command's behalf (a service manager, a cron daemon, a D-Bus
// activation), which do not descend from it.

#include "common/error.hpp"
#include "exec/debug_log.hpp"
#include "exec/plan.hpp"

namespace pb::exec {

// Returns only on failure: on success the command has replaced this program.
Result<int> runTraceOnly(const Plan& plan, const DebugLog& log);

}  // namespace pb::exec
