// SPDX-License-Identifier: Apache-2.0
#pragma once
// The tracer: a root process outside the sandbox that writes one trace
// record per exec of a session, and outlives the launcher while anything of
// the session still runs (a daemon the start script left behind).
//
// Where it can, it has the kernel watch the session (exec_watch.hpp): every
// exec is read in the kernel, at the new image, and nothing waits for the
// tracer. It ends once the last watched task has.
//
// Where the watch cannot be loaded, it holds the listener of the exec filter
// instead. Each exec stops at its start (exec_filter.hpp); the tracer then
// takes hold of the calling thread with ptrace, for its exec stop only, and
// lets the call go on. The kernel raises that stop once the new image is in
// place and before its first instruction, when the other threads of the
// process are gone and the arguments in its memory are the kernel's own
// copy: the record names the program the kernel ran and the arguments the
// new image got. Then the process is let go. A fork costs nothing; an exec
// two stops. An exec that returns without a new image (the thread execs
// again, or ends) is recorded as failed, with what it asked for as read from
// the caller. What it cannot see: a process of the app that writes into
// another's new image (/proc/<pid>/mem) in the instant between that exec and
// the tracer's read. While the tracer holds a thread, the app cannot ptrace
// it. It ends once no process uses the filter any more.

#include <sys/types.h>

#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "exec/plan.hpp"

namespace pb::exec {

struct TracerSettings {
  std::string logPath;
  std::string rootfs;  // stripped from host paths so they read as inside the sandbox
  long long uid = 0;
  std::string source;
  long long session = 0;  // the launcher's pid
};

// The tracer's settings for a plan; `session` is the launcher's pid.
TracerSettings tracerSettings(const Plan& plan, pid_t session);

// Starts the tracer and returns the socket end on which the filter's listener
// is to be handed to it, or no socket when the kernel watches the session's
// execs itself (exec_watch.hpp): then no filter is to be installed. The tracer is no child of the
// caller: it lives on by itself, until no process uses the filter any more.
Result<UniqueFd> startTracer(const TracerSettings& settings);

}  // namespace pb::exec
