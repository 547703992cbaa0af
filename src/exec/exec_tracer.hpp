#pragma once
// The tracer: a root process outside the sandbox that follows, with ptrace,
// the command and everything it starts (threads, forks, daemons that leave
// its session), and writes one trace record per exec.
//
// Why ptrace's exec stop: the kernel raises it once the new image is in
// place and before its first instruction, when the other threads of the
// process are gone and the arguments in its memory are the kernel's own
// copy. So the record names the program the kernel ran and the arguments the
// new image got, whatever the caller's threads did to their buffers, and an
// exec is recorded whether or not the image looks like the one before. It
// costs two stops per fork and two per exec, and nothing for other calls.
// The tracer attaches with PTRACE_O_EXITKILL: if it is ever gone, what it
// followed is killed rather than left running unseen. What it cannot see: a
// process of the app that writes into another's new image (/proc/<pid>/mem)
// in the instant between that exec and the tracer's read; and the app can
// itself no longer use ptrace, as its processes already have a tracer.
//
// It outlives the launcher while anything it follows still runs, and ends
// once nothing does.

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

// Starts the tracer and returns the socket on which it is told whom to
// follow. The tracer is no child of the caller: it lives on by itself, until
// nothing it follows runs any more.
Result<UniqueFd> startTracer(const TracerSettings& settings);

// Has the tracer follow `pid` (not yet running the command) and waits,
// within a deadline, until it does.
Status attachTracer(int socket, pid_t pid);

}  // namespace pb::exec
