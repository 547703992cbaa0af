// SPDX-License-Identifier: Apache-2.0
#include "router/apps/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/fs.hpp"
#include "common/fs_beneath.hpp"
#include "common/fs_tree.hpp"
#include "common/go_text.hpp"
#include "common/log.hpp"
#include "router/apps/app_environment.hpp"
#include "router/apps/native_layout.hpp"
#include "router/apps/pid_file.hpp"
#include "router/audit_log/audit_log.hpp"
#include "router/audit_log/audit_watch.hpp"
#include "router/audit_log/exec_trace.hpp"
#include "router/network/network.hpp"
#include "router/sys/uid_processes.hpp"

extern char** environ;

namespace pb {

namespace {

constexpr std::chrono::milliseconds kStopGrace{1000};

bool hasPerm(const std::vector<std::string>& perms, std::string_view name) {
  return std::find(perms.begin(), perms.end(), name) != perms.end();
}

struct NativeBind {
  const char* source;  // relative to the app directory, or nullptr for the version in use
  const char* target;  // below /<id>
};

// In this order: the package, its state, then the per-app directories.
const NativeBind kNativeBinds[] = {
    {nullptr, ".pkg"},
    {appdir::kNativeAppData, ".pkg/app/data"},
    {appdir::kNativeAppCache, ".pkg/app/cache"},
    {appdir::kNativeAppConfig, ".pkg/app/config"},
    {appdir::kNativeEnvironment, ".pkg/app/environment"},
    {appdir::kNativePkgLog, ".pkg/log"},
    {appdir::kConfig, "config"},
    {appdir::kCache, "cache"},
    {appdir::kLog, "log"},
};

std::string readCmdline(long pid) {
  return fs::readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
}

}  // namespace

std::vector<std::string> sandboxCapabilities(const std::vector<std::string>& perms) {
  std::vector<std::string> caps = {"CHOWN",  "DAC_OVERRIDE", "FOWNER",  "FSETID",  "KILL",
                                   "SETGID", "SETUID",       "SETPCAP", "NET_RAW", "SYS_CHROOT"};
  if (hasPerm(perms, "net-admin")) {
    caps.push_back("NET_ADMIN");
    caps.push_back("NET_BROADCAST");
  }
  if (hasPerm(perms, "privileged-ports")) caps.push_back("NET_BIND_SERVICE");
  if (hasPerm(perms, "device-tty")) caps.push_back("SYS_TTY_CONFIG");
  if (hasPerm(perms, "modify-system-files") || hasPerm(perms, "bind-host-fs")) {
    caps.push_back("SYS_ADMIN");
  }
  return caps;
}

std::string sandboxCommand(const InstalledApp& app) {
  return app.NativeLayout ? "/" + app.ID + "/.pkg/scripts/start.sh" : "/scripts/start.sh";
}

std::vector<std::string> sandboxBinds(const AppLayout& layout) {
  return {layout.data() + ":/data", layout.dev() + ":/dev", "/proc:/proc"};
}

void prepareAppDevices(const AppLayout& layout, uid_t uid) {
  (void)fs::ensureDirBeneath(layout.dir(), appdir::kDev, {.owner = uid});
  for (const char* device : {"null", "zero", "random", "urandom"}) {
    (void)fs::ensureFileBeneath(layout.dev(), device,
                                {.createMode = 0666, .chmod = 0666, .owner = uid});
  }
}

ExecInvocation launcherInvocation(const InstalledApp& app, const LauncherPaths& paths,
                                  const std::vector<std::string>& caps) {
  ExecInvocation invocation{.netns = namespaceName(app.ID),
                            .program = paths.execPath,
                            .rootfs = paths.layout.merged(),
                            .uid = app.UID,
                            .capabilities = caps,
                            .binds = sandboxBinds(paths.layout),
                            .trace = paths.layout.execTrace(kTraceSourceApp),
                            .argv = {sandboxCommand(app)}};
  if (app.NativeLayout) {
    for (const auto& bind : kNativeBinds) {
      const std::string source = bind.source ? paths.layout.at(bind.source) : paths.versionDir;
      invocation.binds.push_back(source + ":/" + app.ID + "/" + bind.target);
    }
  }
  return invocation;
}

void Sandbox::teardownOverlay(const std::string& appID) {
  const std::string merged = layout(appID).merged();
  // Each `umount` reads the whole mount table, which grows with every running
  // app, so it runs only where something is mounted. That also keeps it off
  // a link the app planted in its root: it would unmount what the link names.
  for (const std::string& target : {merged + "/data", merged}) {
    if (!deps_.sys.mountedOn(target)) continue;
    (void)deps_.runner.run({.argv = {"umount", "-f", target}, .capture = Capture::Combined});
  }
}

bool Sandbox::isOwnLiveLauncher(const std::string& appID, pid_t pid) {
  std::lock_guard guard(launchersMutex_);
  const auto found = ownLaunchers_.find(appID);
  return found != ownLaunchers_.end() && found->second == pid;
}

// A pid from app.pid is this app's launcher while this process started it
// and has not reaped it (`ip` is still replacing itself with pb-exec then,
// and a command line read mid-exec comes back empty), or while its command
// line is pb-exec's on this app's root, in this app's namespace if it shows
// one; a recycled pid is never signalled.
bool Sandbox::launcherAlive(const std::string& appID) {
  const AppLayout layout = this->layout(appID);
  const auto pid = readPidFile(layout.pidFile());
  if (!pid || *pid <= 0) return false;
  if (isOwnLiveLauncher(appID, static_cast<pid_t>(*pid))) return true;
  // Once running, the launcher shows pb-exec's own command line; an `ip`
  // that has not replaced itself yet shows the namespace too.
  const auto invocation = recogniseExecInvocation(readCmdline(*pid));
  return invocation && invocation->rootfs == layout.merged() &&
         (invocation->netns.empty() || invocation->netns == namespaceName(appID));
}

Status Sandbox::Start(const InstalledApp& app) {
  const std::string& appID = app.ID;
  const AppLayout layout = this->layout(appID);
  auto versionDir = resolveCurrent(layout);
  if (!versionDir) return std::unexpected(versionDir.error());
  if (launcherAlive(appID)) {
    return failf("app {} is already running (launcher pid {})", appID,
                 readPidFile(layout.pidFile()).value_or(0));
  }
  // The launcher of a native-layout app may have ended while the daemons it
  // recorded run on: a second start would put a second set beside them.
  if (app.NativeLayout && nativeProcessAlive(deps_.sys, layout, app)) {
    return failf("app {} is already running; stop it first", appID);
  }
  const std::string merged = layout.merged();
  teardownOverlay(appID);
  (void)fs::removeAll(layout.work());
  (void)fs::makeDirs(merged);
  (void)fs::makeDirs(layout.work());
  const std::string options = fmt::format("lowerdir={}:{},upperdir={},workdir={}", *versionDir,
                                          deps_.rootfs, layout.upper(), layout.work());
  const Outcome mounted =
      deps_.runner.run({.argv = {"mount", "-t", "overlay", "overlay", "-o", options, merged},
                        .capture = Capture::Combined});
  if (!mounted.status) return std::unexpected(withOutput(mounted).wrap("overlay mount"));

  prepareSandbox(app, layout, *versionDir);

  // The host's /proc is bound for the launcher's own bind to copy; it is
  // detached again whatever happens next.
  const std::string procDir = merged + "/proc";
  (void)fs::ensureDirBeneath(merged, "proc", {.createMode = 0555});
  const bool procBound = deps_.sys.bindMount("/proc", procDir).has_value();
  struct ProcUnbind {
    SystemCalls& sys;
    const std::string& dir;
    bool bound;
    ~ProcUnbind() {
      if (bound) (void)sys.detach(dir, false);
    }
  } procUnbind{deps_.sys, procDir, procBound};

  const std::vector<std::string> caps = sandboxCapabilities(app.FinalPerms);
  const std::vector<std::string> args =
      ipNetnsExecArguments(launcherInvocation(app, {layout, *versionDir, deps_.execPath}, caps));
  const std::string traceDir = layout.traceDir();
  prepareTraceDir(layout);
  // What the app did to its log since the router last read it is noted
  // before the start record is added, and the log with it is the new baseline.
  (void)watchAuditLog(layout.data(), traceDir, timetext::now());
  writeStartAudit(layout.data(), {appID, sandboxCommand(app), "ip", args, caps, app.FinalPerms},
                  app.UID);
  (void)watchAuditLog(layout.data(), traceDir, timetext::now());

  std::vector<std::string> shown(args.begin() + 4, args.end());
  PB_LOG("[cvpkg] start app={} cmd={} {}", appID, args[3], gotext::list(shown));
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = deps_.sys.startWithOutput(
      {.argv = argv, .env = appEnvironment(environ, {"/" + app.ID, app.ID, app.IP})},
      layout.outputLog(), "app:" + appID);
  if (!pid) {
    PB_LOG("[cvpkg] start failed: {}", pid.error().message());
    return std::unexpected(pid.error().wrap("start"));
  }
  PB_LOG("[cvpkg] app={} started pid={}", appID, *pid);
  deps_.registry.update(appID, [](InstalledApp& a) { a.State = kStateRunning; });
  (void)fs::writeFileNoFollow(layout.pidFile(), std::to_string(*pid), 0644);
  watchLauncher(appID, *pid);
  return {};
}

void Sandbox::prepareSandbox(const InstalledApp& app, const AppLayout& layout,
                             const std::string& versionDir) {
  const uid_t uid = static_cast<uid_t>(app.UID);
  const fs::EntrySetup owned{.owner = uid};
  const std::string& appDir = layout.dir();
  const std::string merged = layout.merged();
  for (const char* dir : {appdir::kData, appdir::kConfig, appdir::kCache, appdir::kLog}) {
    (void)fs::ensureDirBeneath(appDir, dir, owned);
  }
  (void)fs::ensureDirBeneath(merged, "tmp", owned);
  for (const char* dir :
       {"run", "var/run", "var/lib", "opt", "usr/local", "usr/local/bin", "etc"}) {
    (void)fs::ensureDirBeneath(merged, dir, owned);
  }
  (void)fs::ensureDirBeneath(merged, "tmp", {.chmod = 01777});
  prepareAppDevices(layout, uid);
  (void)fs::ensureDirBeneath(appDir, appdir::kDevShm, {.chmod = 01777, .owner = uid});
  (void)fs::ensureDirBeneath(merged, "data", {});
  if (app.NativeLayout) prepareNativeState(app, layout, versionDir);
}

void Sandbox::watchLauncher(const std::string& appID, pid_t pid) {
  {
    std::lock_guard guard(launchersMutex_);
    ownLaunchers_[appID] = pid;
  }
  // On the watch loop: the reap of an ended launcher and a registry update
  // (a small file written), nothing that waits for anyone.
  const Status watched = watchers_.watch(pid, [this, appID, pid] {
    // Forgotten while the exited launcher still holds its pid, then reaped.
    {
      std::lock_guard guard(launchersMutex_);
      if (const auto found = ownLaunchers_.find(appID);
          found != ownLaunchers_.end() && found->second == pid) {
        ownLaunchers_.erase(found);
      }
    }
    (void)deps_.sys.reap(pid);
    const auto app = deps_.registry.find(appID);
    if (!app || app->State != kStateRunning) return;
    const bool daemonsAlive =
        app->NativeLayout && nativeProcessAlive(deps_.sys, layout(appID), *app);
    deps_.registry.update(appID, [&](InstalledApp& a) {
      // Only a state that still reads "running" is the watcher's to change.
      if (a.State == kStateRunning && !daemonsAlive) a.State = kStateStopped;
    });
  });
  if (!watched)
    PB_LOG("[cvpkg] app={} {}: its end will not be noticed", appID, watched.error().message());
}

UniqueFd Sandbox::holdLauncher(const std::string& appID) {
  const auto pid = readPidFile(layout(appID).pidFile());
  if (!pid || *pid <= 0) return {};
  auto held = deps_.sys.holdProcess(static_cast<pid_t>(*pid));
  // Checked once held: while the held process exists its pid is given to no
  // other, so a check made before it is seen alive was about that process.
  if (!held || !launcherAlive(appID) || !deps_.sys.signalHeld(held->get(), 0)) return {};
  return std::move(*held);
}

void Sandbox::endLauncherAndUid(const InstalledApp& app) {
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  // Whatever runs under the app's uid is the app's, also what left the
  // launcher's session: it is asked to end with the launcher and killed
  // once the same grace is over.
  const uid_t uid = static_cast<uid_t>(app.UID);
  const bool uidBusy = isAppUid(uid) && deps_.sys.uidBusy(uid);
  if (uidBusy) deps_.sys.signalUid(uid, SIGTERM);
  if (const UniqueFd launcher = holdLauncher(app.ID)) {
    (void)deps_.sys.signalHeld(launcher.get(), SIGTERM);
    if (!deps_.sys.awaitHeldEnd(launcher.get(), kStopGrace)) {
      (void)deps_.sys.signalHeld(launcher.get(), SIGKILL);
    }
  }
  ::unlink(layout(app.ID).pidFile().c_str());
  if (!uidBusy) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!deps_.sys.endUid(uid, std::max(left, std::chrono::milliseconds::zero()))) {
    PB_LOG("[cvpkg] stop {}: processes of uid {} still running", app.ID, uid);
  }
}

void Sandbox::Stop(const InstalledApp& app) {
  endLauncherAndUid(app);
  deps_.registry.update(app.ID, [](InstalledApp& a) { a.State = kStateStopped; });
  teardownOverlay(app.ID);
}

}  // namespace pb
