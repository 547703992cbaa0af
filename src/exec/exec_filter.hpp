#pragma once
// The part of the exec trace that sees an exec fail.
//
// A successful exec is taken from ptrace's exec stop (exec_tracer.hpp). An
// exec that fails raises no such stop, so every execve/execveat, of every
// ABI, first stops for the tracer through this filter (SECCOMP_RET_TRACE),
// which then follows that one call to its end. The filter is inherited
// across fork, exec, setsid and new namespaces and can never be removed;
// without a tracer attached, its exec calls fail with ENOSYS instead of
// running unseen.

#include <linux/filter.h>

namespace pb::exec {

// The filter program, built once before the child is cloned (the child must
// not allocate).
const sock_fprog& execTraceFilter();

// In the child, async-signal-safe: installs the filter; false with errno set
// on failure. Needs CAP_SYS_ADMIN in the caller's user namespace (a freshly
// cloned namespace gives it; so does root on the host, which is why no
// no_new_privs is set and setuid programs keep working).
bool installExecTraceFilter(const sock_fprog& program);

}  // namespace pb::exec
