// SPDX-License-Identifier: Apache-2.0
#pragma once
// A command started on a new pseudo-terminal, as the leader of its own
// session and process group, so a hang-up reaches everything it started in
// the foreground.

#include <sys/types.h>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "term/protocol.hpp"
#include "term/spawn_plan.hpp"

namespace pb::term {

struct PtyChild {
  UniqueFd master;  // non-blocking, close-on-exec
  pid_t pid = -1;
};

// Fails with the step that failed in the child ("exec /bin/x: no such file…")
// once the command could not be started; the child is then already reaped.
Result<PtyChild> spawnOnPty(const SpawnPlan& plan);

Status setWindowSize(int master, WindowSize size);

// Sends SIG to the process group led by PID; a group already gone is fine.
void signalGroup(pid_t pid, int sig);

}  // namespace pb::term
