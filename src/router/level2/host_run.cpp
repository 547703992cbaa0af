// SPDX-License-Identifier: Apache-2.0
#include "router/level2/host_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/fs.hpp"
#include "common/fs_beneath.hpp"
#include "common/log.hpp"
#include "router/apps/app_environment.hpp"
#include "router/apps/app_layout.hpp"
#include "router/apps/host_dir.hpp"
#include "router/apps/native_layout.hpp"
#include "router/audit_log/audit_log.hpp"
#include "router/audit_log/exec_trace.hpp"
#include "router/level2/run_finish.hpp"
#include "router/network_trace/connection_marks.hpp"
#include "router/network_trace/marked_cgroup.hpp"

extern char** environ;

namespace pb {

namespace {

// A stop script that never ends must not hold up Stop (and with it the boot
// start and uninstall) for ever.
constexpr auto kStopScriptLimit = std::chrono::seconds(60);
constexpr auto kStopScriptPoll = std::chrono::milliseconds(50);

struct HostLink {
  const char* name;    // in the host directory
  const char* target;  // relative to the app directory; nullptr for the version in use
};
const HostLink kHostLinks[] = {
    {".pkg", nullptr},
    {"config", appdir::kNativeAppConfig},
    {"cache", appdir::kNativeAppCache},
    {"data", appdir::kNativeAppData},
    {"log", appdir::kNativePkgLog},
};

struct HostBind {
  const char* source;      // relative to the app directory
  const char* mountPoint;  // relative to the version in use
};
// In this order; each is detached again by the stop.
const HostBind kHostBinds[] = {
    {appdir::kNativeAppData, "app/data"},
    {appdir::kNativeAppCache, "app/cache"},
    {appdir::kNativeAppConfig, "app/config"},
    {appdir::kNativePkgLog, "log"},
};

// On the host the app is reached where the router is.
std::string inheritedHostIP() {
  const char* hostIP = std::getenv("HOST_IP");
  return hostIP && *hostIP ? hostIP : "127.0.0.1";
}

// The scripts' output is appended to the app's output log; when that cannot
// be opened it is discarded.
UniqueFd openScriptOutput(const AppLayout& layout) {
  if (auto fd = fs::openAppendNoFollow(layout.outputLog(), 0644)) return std::move(*fd);
  return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

std::string scriptPath(const std::string& hostDir, const char* script) {
  return hostDir + "/.pkg/scripts/" + script;
}

Command scriptCommand(const std::string& hostDir, const std::string& appID, const char* script) {
  return {.argv = {scriptPath(hostDir, script)},
          .env = appEnvironment(environ, {hostDir, appID, inheritedHostIP()}),
          .dir = hostDir};
}

Status claimHostDir(const AppLayout& layout) {
  const std::string hostDir = layout.hostDir();
  struct stat st {};
  if (::stat(hostDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!carriesHostDirMarker(layout)) {
      return failf("host path {} already exists and is not managed by Proofbed", hostDir);
    }
    return {};
  }
  int rc;
  while ((rc = ::mkdir(hostDir.c_str(), 0755)) != 0 && errno == EINTR) {
  }
  if (rc != 0)
    return std::unexpected(sysError("mkdir " + hostDir, errno).wrap("create native host path"));
  return {};
}

Status placeHostLinks(const AppLayout& layout, const std::string& versionDir) {
  for (const auto& link : kHostLinks) {
    const std::string target = link.target ? layout.at(link.target) : versionDir;
    if (auto made = fs::makeDirs(target); !made) return made;
    const std::string path = layout.hostDir() + "/" + link.name;
    ::remove(path.c_str());  // a non-empty directory stays, and the link then fails
    int rc;
    while ((rc = ::symlink(target.c_str(), path.c_str())) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      return std::unexpected(
          sysError("symlink " + target + " " + path, errno).wrap("native link " + path));
    }
  }
  return {};
}

// The mount points lie in the package tree, which the package itself
// supplied: each is made a real directory (a planted link is replaced) and
// the bind goes onto the opened directory, so it cannot land elsewhere.
Status bindIntoVersionDir(SystemCalls& sys, const AppLayout& layout,
                          const std::string& versionDir) {
  for (const auto& bind : kHostBinds) {
    const std::string source = layout.at(bind.source);
    const std::string mountPoint = versionDir + "/" + bind.mountPoint;
    if (auto made = fs::ensureDirBeneath(versionDir, bind.mountPoint, {}); !made) {
      return std::unexpected(made.error());
    }
    (void)sys.detach(mountPoint, true);
    auto dir = fs::ensureDirBeneath(versionDir, bind.mountPoint, {});
    if (!dir) return std::unexpected(dir.error());
    const std::string target = "/proc/self/fd/" + std::to_string(dir->get());
    if (auto bound = sys.bindMount(source, target); !bound) {
      return failf("native bind {} -> {}: {}", source, mountPoint, bound.error().message());
    }
  }
  return {};
}

void runStopScript(SystemCalls& sys, const AppLayout& layout) {
  const std::string& appID = layout.appID();
  UniqueFd output = openScriptOutput(layout);
  auto pid = sys.spawn(scriptCommand(layout.hostDir(), appID, "stop.sh"), output.get());
  output.reset();
  if (!pid) return;
  const auto deadline = std::chrono::steady_clock::now() + kStopScriptLimit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kStopScriptPoll);
  }
  (void)sys.signal(*pid, SIGKILL);
  (void)sys.reap(*pid);
  PB_LOG("[cvpkg] stop script of {} still running after {}s; killed pid={}", appID,
         kStopScriptLimit.count(), *pid);
}

}  // namespace

ExecInvocation hostStartInvocation(const AppLayout& layout, const std::string& execPath,
                                   const std::string& cgroup) {
  return {.program = execPath,
          .trace = layout.execTrace(kTraceSourceHost),
          .traceSource = std::string(kTraceSourceHost),
          .traceOnly = true,
          .cgroup = cgroup,
          .argv = {scriptPath(layout.hostDir(), "start.sh")}};
}

Status HostRun::Start(const InstalledApp& app) {
  if (!app.L2Confirmed) return fail("L2 native mode requires per-app risk confirmation");
  if (!app.NativeLayout) return fail("L2 native mode requires a standard Corvane package layout");
  // Installation refuses such ids; the host directory is built from it.
  if (!isSingleDirectoryName(app.ID)) return failf("invalid app id {}", app.ID);
  const L2Host host{.runner = deps_.runner};
  // Before the snapshot, so the marking rule is not taken for the app's.
  const auto cgroup =
      deps_.runCgroup ? deps_.runCgroup(app.ID, hostRunMark(app.HostNum)) : std::nullopt;
  const bool marked = cgroup && openMarkedCgroup(deps_.runner, *cgroup);
  if (deps_.runCgroup && !marked)
    PB_LOG("[cvpkg] app={} host run: its connections cannot be told apart", app.ID);
  auto run = beginL2Run(host, deps_.registry.appsDir(), app);
  if (!run) return std::unexpected(run.error().wrap("L2 snapshot"));

  const AppLayout layout = deps_.registry.layout(app.ID);
  auto versionDir = resolveCurrent(layout);
  if (!versionDir) return std::unexpected(versionDir.error());
  if (auto s = claimHostDir(layout); !s) return s;
  if (auto s = fs::writeFileNoFollow(layout.hostDirMarker(), app.ID + "\n", 0600); !s) return s;
  if (auto s = placeHostLinks(layout, *versionDir); !s) return s;
  if (auto s = bindIntoVersionDir(deps_.sys, layout, *versionDir); !s) return s;

  UniqueFd output = openScriptOutput(layout);
  Command command = scriptCommand(layout.hostDir(), app.ID, "start.sh");
  const std::string script = command.argv[0];
  prepareTraceDir(layout);
  command.argv =
      execCommandLine(hostStartInvocation(layout, deps_.execPath, marked ? cgroup->path : ""));
  writeStartAudit(layout.data(),
                  {app.ID,
                   script,
                   "host-native",
                   {script},
                   {"HOST_ROOT", "HOST_NETWORK", "HOST_DEVICES"},
                   app.FinalPerms},
                  app.UID);
  // pb-exec becomes the script only after it started: a script that cannot
  // be run is refused here, while the start can still fail as a whole.
  Result<pid_t> pid = lookPath(script)
                          ? deps_.sys.spawn(command, output.get())
                          : Result<pid_t>(failf("fork/exec {}: no such file or directory", script));
  output.reset();
  if (!pid) {
    run->State = kL2Failed;
    run->Errors.push_back(pid.error().message());
    writeL2Run(*run);
    return std::unexpected(pid.error().wrap("start host native"));
  }
  PB_LOG("[cvpkg] app={} host-native start pid={}", app.ID, *pid);
  run->LauncherPID = *pid;
  run->State = kL2Running;
  writeL2Run(*run);
  deps_.registry.update(app.ID, [](InstalledApp& a) { a.State = kStateRunning; });
  (void)fs::writeFileNoFollow(layout.pidFile(), std::to_string(*pid), 0644);

  // On the watch loop: the reap of an ended script, a look at its daemons'
  // pids and a registry update, nothing that waits for anyone.
  const Status watched = watchers_.watch(*pid, [this, appID = app.ID, scriptPid = *pid] {
    const int status = deps_.sys.reap(scriptPid);
    const bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto current = deps_.registry.find(appID);
    if (!current || current->State != kStateRunning) return;
    // Daemons recorded by the script keep the app running.
    if (nativeProcessAlive(deps_.sys, deps_.registry.layout(appID), *current)) return;
    deps_.registry.update(appID, [failed](InstalledApp& a) {
      if (a.State == kStateRunning) a.State = failed ? kStateFailed : kStateStopped;
    });
  });
  if (!watched) {
    PB_LOG("[cvpkg] app={} {}: its end will not be noticed", app.ID, watched.error().message());
  }
  return {};
}

bool HostRun::HasOpenRun(const std::string& appID) {
  const auto run = loadCurrentL2Run(deps_.registry.appsDir(), appID);
  return run && (run->State == kL2Running || run->State == kL2Starting);
}

void HostRun::Stop(const InstalledApp& app) {
  if (!isSingleDirectoryName(app.ID)) return;
  auto run = loadCurrentL2Run(deps_.registry.appsDir(), app.ID);
  const AppLayout layout = deps_.registry.layout(app.ID);
  const auto versionDir = resolveCurrent(layout);

  // Only a host directory this app claimed is trusted to hold its stop
  // script: a directory of that name that belongs to somebody else is never
  // executed from.
  struct stat st {};
  if (carriesHostDirMarker(layout) &&
      ::stat((layout.hostDir() + "/.pkg/scripts/stop.sh").c_str(), &st) == 0) {
    runStopScript(deps_.sys, layout);
  }
  if (versionDir) {
    for (const auto& bind : kHostBinds)
      (void)deps_.sys.detach(*versionDir + "/" + bind.mountPoint, true);
  }
  // The pid files were written by a run with the router's rights, whatever
  // level the app has been given since.
  InstalledApp asRun = app;
  asRun.RuntimeMode = 2;
  stopNativeProcesses(deps_.sys, layout, asRun);
  if (run) finishL2Run(L2Host{.runner = deps_.runner}, *run);
  if (const auto cgroup =
          deps_.runCgroup ? deps_.runCgroup(app.ID, hostRunMark(app.HostNum)) : std::nullopt) {
    closeMarkedCgroup(deps_.runner, *cgroup);
  }
}

}  // namespace pb
