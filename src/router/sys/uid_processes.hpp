// SPDX-License-Identifier: Apache-2.0
#pragma once
// The processes of one host user id. Every process of a sandboxed app runs
// under the app's own uid (its user namespace maps only that one id), so the
// uid finds them all: daemons that left the launcher's session or process
// group and double forks included, on any cgroup layout.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace pb {

// Neither root nor the caller's own uid: the only ids these calls act on.
bool isAppUid(uid_t uid);

// True while a process (not a zombie) has `uid` as its real, effective or
// saved user id.
bool uidHasProcesses(uid_t uid, const std::string& procRoot = "/proc");

// Sends `signal` to every process of `uid` in one sweep, from a helper that
// takes on that uid and holds no capability, so nothing else can be reached.
// Does nothing for a uid that is not an app's (isAppUid).
void signalUidProcesses(uid_t uid, int signal);

// Gives the processes of `uid` up to `grace` to end by themselves, then
// kills what is left, sweeping again while any is (one may have forked
// during a sweep); false when some still run after a few seconds.
bool endUidProcesses(uid_t uid, std::chrono::milliseconds grace);

}  // namespace pb
