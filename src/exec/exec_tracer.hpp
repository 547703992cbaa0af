#pragma once
// The tracer: a root process outside the sandbox that holds the listener of
// the exec filter, writes one trace record per exec and lets every exec go
// on. It outlives the launcher while anything in the sandbox still runs (a
// daemon the start script left behind), and ends once no process uses the
// filter any more.

#include <string>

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

// Serves the listener until the filter has no users left.
void serveExecTrace(int listener, const TracerSettings& settings);

}  // namespace pb::exec
