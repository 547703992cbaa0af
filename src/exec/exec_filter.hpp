// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the exec trace begins: every execve/execveat, of every ABI.
//
// Why seccomp user notification: it is set up in the launcher's child before
// the app's first instruction, is inherited by every descendant across fork,
// exec, setsid and new namespaces, can never be removed, and the kernel
// refuses a second listener in the same filter chain, so the app cannot put
// a supervisor of its own in front of ours. Every exec stops until the
// tracer, a root process outside the sandbox, has taken hold of the caller
// (exec_tracer.hpp) and let it go on; nothing else is slowed, a fork
// included. If the tracer is gone, execs fail instead of running unseen.
// fanotify FAN_OPEN_EXEC sees nothing of a memfd and no argv.

#include <linux/filter.h>

#include <cstddef>

namespace pb::exec {

// The filter program, built once before the child is cloned (the child must
// not allocate).
const sock_fprog& execTraceFilter();

// In the child, async-signal-safe: installs the filter and returns the
// listener descriptor, or -1 with errno set. Needs CAP_SYS_ADMIN in the
// child's user namespace, which a freshly cloned namespace gives.
int installExecTraceFilter(const sock_fprog& program);

// Async-signal-safe: passes `fd` over the unix socket `socket`. Returns
// false with errno set on failure.
bool sendDescriptor(int socket, int fd);

// Receives one descriptor from `socket`; -1 when the peer closed without
// sending one.
int receiveDescriptor(int socket);

}  // namespace pb::exec
