// SPDX-License-Identifier: Apache-2.0
#pragma once
// Start and stop of apps in their sandboxes (levels 0 and 1): an overlay of
// the installed version over the base root, entered by pb-exec inside the
// app's network namespace. The capability set and the launcher command line
// are pure functions, kept apart from the side effects so they can be
// checked exactly.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/process_runner.hpp"
#include "common/unique_fd.hpp"
#include "exec/invocation.hpp"
#include "router/apps/app_layout.hpp"
#include "router/apps/installed_app.hpp"
#include "router/apps/registry.hpp"
#include "router/sys/child_watchers.hpp"
#include "router/sys/system_calls.hpp"

namespace pb {

// Ten base capabilities, then those the final permissions add.
std::vector<std::string> sandboxCapabilities(const std::vector<std::string>& finalPerms);

struct LauncherPaths {
  AppLayout layout;
  std::string versionDir;  // the version in use
  std::string execPath;    // pb-exec beside the router, or the bare name
};

// The command run inside the sandbox.
std::string sandboxCommand(const InstalledApp& app);

// The binds every shell of the sandbox gets, the app's and the debug
// terminal's alike: its data at /data, its minimal devices at /dev and the
// host's /proc.
std::vector<std::string> sandboxBinds(const AppLayout& layout);

// The app's /dev: null, zero, random and urandom as regular files of the
// app's own, made where missing (outcomes do not matter: a missing one
// fails what uses it).
void prepareAppDevices(const AppLayout& layout, uid_t uid);

// How the app's start script is launched: in its namespace, on its root, as
// its uid, with `caps`, its binds and its exec trace.
ExecInvocation launcherInvocation(const InstalledApp& app, const LauncherPaths& paths,
                                  const std::vector<std::string>& caps);

struct SandboxDeps {
  Registry& registry;
  // The base root, the overlay's lowest layer.
  std::string rootfs;
  ProcessRunner& runner;
  SystemCalls& sys;
  // pb-exec, as execBesideProgram found it.
  std::string execPath;
};

// The caller holds the app's lock for each of these.
class Sandbox {
 public:
  explicit Sandbox(SandboxDeps deps) : deps_(std::move(deps)) {}

  // Mounts the overlay, prepares the app's directories and starts the
  // launcher, which a watcher then follows: its end marks the app stopped.
  // Refused while the app's launcher or its recorded daemons run.
  Status Start(const InstalledApp& app);
  // Asks the launcher and every process of the app's uid to end, kills what
  // is left after the grace, marks the app stopped and unmounts the overlay.
  // The recorded daemons of a native-layout app are the caller's to end first.
  void Stop(const InstalledApp& app);

 private:
  AppLayout layout(const std::string& appID) const { return deps_.registry.layout(appID); }
  void teardownOverlay(const std::string& appID);
  bool launcherAlive(const std::string& appID);
  bool isOwnLiveLauncher(const std::string& appID, pid_t pid);
  // The launcher named by app.pid, held (SystemCalls::holdProcess); none
  // when that pid is not this app's launcher.
  UniqueFd holdLauncher(const std::string& appID);
  void endLauncherAndUid(const InstalledApp& app);
  void prepareSandbox(const InstalledApp& app, const AppLayout& layout,
                      const std::string& versionDir);
  void watchLauncher(const std::string& appID, pid_t pid);

  SandboxDeps deps_;
  // Launchers this process started and has not reaped yet: their pids cannot
  // have been recycled, whatever their command line shows mid-exec.
  std::mutex launchersMutex_;
  std::map<std::string, pid_t> ownLaunchers_;
  // Last, so it goes first: its callbacks use everything above.
  ChildWatchers watchers_{deps_.sys};
};

}  // namespace pb
