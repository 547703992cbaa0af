#pragma once
// The tracer: a root process outside the sandbox that holds the listener of
// the exec filter, writes one trace record per exec and lets every exec go
// on. It outlives the launcher while anything under the filter still runs (a
// daemon the start script left behind), and ends once no process uses the
// filter any more.

#include <sys/types.h>

#include <string>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "exec/plan.hpp"
#include "exec/trace_log.hpp"

namespace pb::exec {

struct TracerSettings {
  std::string logPath;
  std::string rootfs;  // stripped from host paths so they read as inside the sandbox
  long long uid = 0;
  std::string source;
  long long session = 0;  // the launcher's pid
  TraceBudget budget;
};

// The tracer's settings for a plan; `session` is the launcher's pid.
TracerSettings tracerSettings(const Plan& plan, pid_t session);

// Starts the tracer and returns the socket end on which the filter's listener
// is to be handed to it. The tracer is no child of the caller: it lives on by
// itself, until no process uses the filter any more.
Result<UniqueFd> startTracer(const TracerSettings& settings);

}  // namespace pb::exec
