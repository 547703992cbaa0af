// SPDX-License-Identifier: Apache-2.0
#pragma once
// Level-2 start and stop: the app's start script runs on the host itself,
// from the host directory it claims, bracketed by the snapshots and the
// restore of a level-2 run.

#include <string>

#include "common/error.hpp"
#include "common/process_runner.hpp"
#include "exec/invocation.hpp"
#include "router/apps/app_layout.hpp"
#include "router/apps/installed_app.hpp"
#include "router/apps/registry.hpp"
#include "router/network_trace/marked_cgroup.hpp"
#include "router/sys/child_watchers.hpp"
#include "router/sys/system_calls.hpp"

namespace pb {

struct HostRunDeps {
  Registry& registry;
  ProcessRunner& runner;
  SystemCalls& sys;
  std::string execPath;  // pb-exec, which starts the script under the exec trace
  // Unset: runs are not put in a cgroup of their own, their connections unmarked.
  RunCgroupLocator runCgroup = {};
};

// The start script as the host run starts it: through pb-exec's trace-only
// mode, so the script and all it starts are in the app's exec trace as the
// host's, with nothing else about the script changed.
// `cgroup`, when given, is the run's (network_trace/marked_cgroup.hpp), entered first.
ExecInvocation hostStartInvocation(const AppLayout& layout, const std::string& execPath,
                                   const std::string& cgroup = "");

// The caller holds the app's lock for each of these.
class HostRun {
 public:
  explicit HostRun(HostRunDeps deps) : deps_(deps) {}

  // Needs the app's confirmation and the native package layout. Begins a
  // run, claims the host directory, binds the app's state into the version
  // in use and starts the script, which a watcher then follows: its end
  // marks the app stopped (failed on a non-zero exit) unless recorded
  // daemons live on.
  Status Start(const InstalledApp& app);
  // Runs the stop script of a claimed host directory, detaches the binds,
  // ends the recorded daemons and finishes the run.
  void Stop(const InstalledApp& app);
  // The app's current run is "starting" or "running".
  bool HasOpenRun(const std::string& appID);

 private:
  HostRunDeps deps_;
  // Last, so it goes first: its callbacks use everything above.
  ChildWatchers watchers_{deps_.sys};
};

}  // namespace pb
