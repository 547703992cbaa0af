#pragma once
// The package manager: owns the registry and performs every lifecycle
// operation on apps. Each operation lives in the file named for it
// (install.cpp, sandbox.cpp, uninstall.cpp, export.cpp).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/process_runner.hpp"
#include "router/apps/registry.hpp"
#include "router/apps/verify.hpp"
#include "router/network/network.hpp"
#include "router/sys/child_watchers.hpp"
#include "router/sys/system_calls.hpp"

namespace pb {

struct InstallResult {
  std::string AppID;
  std::string Version;
  std::vector<std::string> FinalPerms;
  std::vector<std::string> UnmetPerms;
  bool HasHostClaim = false;
  std::string IP;
  int UID = 0;
};
json::Ordered toJson(const InstallResult& result);

// May refuse an app by its id, with the error that says why.
using AppAdmission = std::function<Status(const std::string& appID)>;

struct ManagerDeps {
  std::string appsDir;
  std::string rootfs;
  NetworkManager& network;
  ProcessRunner& runner;
  SystemCalls& sys;
  const TrustedKeys& keys;
  // The router's program path as invoked: pb-exec is looked for beside it.
  std::string programPath;
  // Extraction trees; emptied when the manager is created.
  std::string tempDir;
};

// Start-up work on records loaded from disk before the registry is first saved.
struct StartupRepairs {
  // Finishes a host-native run left unfinished; true when one was finished.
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

  Status Start(const std::string& appID);
  Status Stop(const std::string& appID);
  // The boot start: stops every enabled app, rebuilds its network and starts
  // it again, unless `admit` refuses it (it then stays stopped). Sandboxed
  // apps go side by side, level-2 ones one at a time after them.
  void StartAll(const AppAdmission& admit = {});
  // Finishes a level-2 run the app left open (its launcher gone, its rules
  // and daemons maybe not) unless the app runs; a change of level calls it.
  void FinishOpenL2Run(const std::string& appID);
  // Stops and starts again every app that is running, in id order.
  RestartOutcome RestartRunning();
  // Empties every app's logs; how many files were emptied.
  int ClearLogs();
  // Uninstalls every app, in id order; the ids it removed.
  std::vector<std::string> UninstallAll();

  Registry& registry() { return registry_; }
  NetworkManager& network() { return deps_.network; }
  const std::string& rootfs() const { return deps_.rootfs; }
  const std::string& appsDir() const { return registry_.appsDir(); }
  AppLayout layout(const std::string& appID) const { return registry_.layout(appID); }
  std::string appDir(const std::string& appID) const { return registry_.appDir(appID); }

 private:
  explicit CvpkgManager(ManagerDeps deps);

  // Operations on one app are serialised; different apps run side by side.
  std::unique_lock<std::mutex> lockApp(const std::string& appID);
  Status startLocked(const std::string& appID);
  Status stopLocked(const std::string& appID);
  void teardownOverlay(const std::string& appID);
  Result<AppNetwork> keepAppNetwork(const std::string& appID, int hostNum);
  bool nativeProcessAlive(const InstalledApp& app);
  void stopNativeProcesses(const InstalledApp& app);
  bool launcherAlive(const std::string& appID);
  // The launcher named by app.pid, held (SystemCalls::holdProcess); none
  // when that pid is not this app's launcher.
  UniqueFd holdLauncher(const std::string& appID);
  // Asks the launcher and every process of the app's uid to end, waits for
  // them up to the stop grace, then kills what is left.
  void endLauncherAndUid(const InstalledApp& app);
  // Stop, admission, network rebuild and start of one app at router start.
  void bootStart(const std::string& appID, const AppAdmission& admit);
  bool isOwnLiveLauncher(const std::string& appID, pid_t pid);
  void watchLauncher(const std::string& appID, pid_t pid);
  void prepareSandbox(const InstalledApp& app, const AppLayout& layout,
                      const std::string& versionDir);
  void prepareNativeState(const InstalledApp& app, const AppLayout& layout,
                          const std::string& versionDir);
  Status startHostNative(const InstalledApp& app);
  void stopHostNative(const InstalledApp& app);
  // The app's current level-2 run is "starting" or "running".
  bool hasOpenL2Run(const std::string& appID);
  std::string execPath() const;

  ManagerDeps deps_;
  Registry registry_;
  std::mutex appLocksMutex_;
  std::map<std::string, std::unique_ptr<std::mutex>> appLocks_;
  // Launchers this process started and has not reaped yet: their pids cannot
  // have been recycled, whatever their command line shows mid-exec.
  std::mutex launchersMutex_;
  std::map<std::string, pid_t> ownLaunchers_;
  // Last, so it goes first: its threads use everything above.
  ChildWatchers watchers_{deps_.sys};
};

// The version directory the `current` link names; "resolve current: …"
// when the link cannot be resolved.
Result<std::string> resolveCurrent(const AppLayout& layout);

// True when `id` can name one directory: not empty, ".", "..", and no "/" or NUL.
bool isSingleDirectoryName(const std::string& id);

}  // namespace pb
