// SPDX-License-Identifier: Apache-2.0
#pragma once
// The package manager: owns the registry and the per-app locks, and runs
// every lifecycle operation on apps under the app's lock. The work itself
// is done by the installer (installer.hpp), the sandbox (sandbox.hpp) and
// the level-2 host run (level2/host_run.hpp); uninstall and export live in
// the files named for them, start and stop of either kind in start_stop.cpp.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/process_runner.hpp"
#include "router/apps/installer.hpp"
#include "router/apps/registry.hpp"
#include "router/apps/sandbox.hpp"
#include "router/apps/verify.hpp"
#include "router/level2/host_run.hpp"
#include "router/manager/runtime_levels.hpp"
#include "router/network/network.hpp"
#include "router/sys/system_calls.hpp"

namespace pb {

struct ManagerDeps {
  std::string appsDir;
  std::string rootfs;
  NetworkManager& network;
  ProcessRunner& runner;
  SystemCalls& sys;
  const TrustedKeys& keys;
  // pb-exec, as execBesideProgram found it.
  std::string execPath;
  // Extraction trees; emptied when the manager is created.
  std::string tempDir;
  // Where a level-2 run's cgroup is (locateRunCgroup); unset: runs unmarked.
  RunCgroupLocator runCgroup = {};
};

// Start-up work on records loaded from disk before the registry is first saved.
struct StartupRepairs {
  // Finishes a level-2 run left unfinished; true when one was finished.
  std::function<bool(const InstalledApp&, const std::string& appDir)> finishUnfinishedRun;
};

struct RestartOutcome {
  std::vector<std::string> restarted;
  std::vector<std::string> failed;  // "id:error"
};

class CvpkgManager {
 public:
  // Creates the apps and base root directories, empties the temporary
  // directory, removes what interrupted installs left, loads the registry,
  // refreshes every app's signature status, applies the repairs and writes
  // index.json once.
  static Result<std::unique_ptr<CvpkgManager>> create(ManagerDeps deps,
                                                      const StartupRepairs& repairs = {});

  // `admit` sees the app id of the manifest that is installed and may
  // refuse it before anything of the app is touched.
  Result<InstallResult> Install(const std::string& archivePath, const AppAdmission& admit = {});
  void Uninstall(const std::string& appID);
  Status ExportToVpk(const std::string& appID, const std::string& outputPath);

  // Level 2 runs on the host, the other levels in the sandbox.
  Status Start(const std::string& appID);
  Status Stop(const std::string& appID);
  // The boot start: stops every enabled app, rebuilds its network and starts
  // it again, unless `admit` refuses it (it then stays stopped). Sandboxed
  // apps go side by side, level-2 ones one at a time after them.
  void StartAll(const AppAdmission& admit = {});
  // Finishes a level-2 run the app left open (its launcher gone, its rules
  // and daemons maybe not) unless the app runs; a change of level calls it.
  void FinishOpenL2Run(const std::string& appID);
  // Gives one stopped app `mode` (see setRuntimeMode), then finishes a
  // level-2 run it left open: its rules and daemons must not outlive the
  // level they were started at.
  ModeChange ChangeRuntimeMode(const std::string& appID, int mode, bool confirm);
  // Stops every app, then gives all of them `level` and the state "stopped";
  // app id → "ok" or "stop: <error>".
  std::map<std::string, std::string> SetAllRuntimeModes(int level);
  // Stops and starts again every app that is running, in id order.
  RestartOutcome RestartRunning();
  // Empties every app's logs; how many files were emptied.
  int ClearLogs();
  // Uninstalls every app, in id order; the ids it removed.
  std::vector<std::string> UninstallAll();

  // Called after each install and uninstall, outside the registry lock; set
  // once at start-up, before anything is installed or uninstalled.
  void onInstalledAppsChanged(std::function<void()> changed) {
    installedAppsChanged_ = std::move(changed);
  }

  // Hooks run at every stop of an app (the one of an uninstall too) before
  // its processes are ended, under the app's lock: what belongs to the
  // running app, like its debug terminal, ends with it. Added before serving
  // starts; each call adds one.
  void onAppStopping(std::function<void(const std::string& appID)> hook) {
    appStopping_.push_back(std::move(hook));
  }
  // Hooks run after every stop of an app, once its processes are ended,
  // under the app's lock. Added before serving starts.
  void onAppStopped(std::function<void(const std::string& appID)> hook) {
    appStopped_.push_back(std::move(hook));
  }
  // Hooks run after every start of an app, whether it succeeded or not,
  // under the app's lock: what was learnt of an earlier run is forgotten.
  // Added before serving starts.
  void onAppStarted(std::function<void(const std::string& appID)> hook) {
    appStarted_.push_back(std::move(hook));
  }

  Registry& registry() { return registry_; }
  NetworkManager& network() { return deps_.network; }
  const std::string& rootfs() const { return deps_.rootfs; }
  const std::string& appsDir() const { return registry_.appsDir(); }
  AppLayout layout(const std::string& appID) const { return registry_.layout(appID); }
  std::string appDir(const std::string& appID) const { return registry_.appDir(appID); }

 private:
  explicit CvpkgManager(ManagerDeps deps);

  // Operations on one app (and on ids sharing its namespace name) are
  // serialised; different apps run side by side.
  std::unique_lock<std::mutex> lockApp(const std::string& appID);
  Status startLocked(const std::string& appID);
  Status stopLocked(const std::string& appID);
  // The boot start of one app in two steps: stop and admission (false when
  // the app goes no further), then network rebuild and start; the rebuild
  // skips the deletion of the old network when the caller has done it.
  bool bootStop(const std::string& appID, const AppAdmission& admit);
  void bootRebuildAndStart(const std::string& appID, bool oldNetworkDeleted);

  ManagerDeps deps_;
  Registry registry_;
  std::mutex appLocksMutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> appLocks_;
  Installer installer_;
  Sandbox sandbox_;
  HostRun hostRun_;
  std::function<void()> installedAppsChanged_;
  std::vector<std::function<void(const std::string&)>> appStopping_;
  std::vector<std::function<void(const std::string&)>> appStarted_;
  std::vector<std::function<void(const std::string&)>> appStopped_;
};

}  // namespace pb
