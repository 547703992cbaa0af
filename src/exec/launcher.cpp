// SPDX-License-Identifier: Apache-2.0
#include "exec/launcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/go_text.hpp"
#include "common/process_runner.hpp"
#include "common/unique_fd.hpp"
#include "exec/bind_target.hpp"
#include "exec/exec_filter.hpp"
#include "exec/exec_tracer.hpp"
#include "exec/trace_only.hpp"

extern char** environ;

namespace pb::exec {

namespace {

std::string fdPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// The bind mounts made so far (each a `bindEntry`), undone last first on
// every way out of `launch`.
class BindMounts {
 public:
  BindMounts() = default;
  BindMounts(const BindMounts&) = delete;
  BindMounts& operator=(const BindMounts&) = delete;
  ~BindMounts() { undo(); }

  void add(std::string source, std::string target, UniqueFd mounted) {
    entries_.push_back({std::move(source), std::move(target), std::move(mounted)});
  }

  // Lazy: the command may have left something running that still uses a
  // mount; it is detached now and goes away once no longer busy.
  void undo() {
    while (!entries_.empty()) {
      const Entry& entry = entries_.back();
      // Through the descriptor of the mount itself: by now the app may have
      // swapped a directory on the target's path for a link to somewhere else.
      if (entry.mounted) {
        ::umount2(fdPath(entry.mounted.get()).c_str(), MNT_DETACH);
      } else {
        ::umount2(entry.target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
      }
      entries_.pop_back();
    }
  }

 private:
  struct Entry {
    std::string source;
    std::string target;
    UniqueFd mounted;
  };
  std::vector<Entry> entries_;
};

// --- The child, between clone and exec -----------------------------------
// It runs in a copy of the launcher's memory and must not allocate: another
// thread's lock could be frozen in the copy. Everything it needs is prepared
// beforehand; a failed step is reported as (step, errno) through a pipe that
// closes by itself on a successful exec.

enum class ChildStep : int {
  AwaitIdMaps,
  TraceFilter,
  TraceHandOver,
  KeepCaps,
  Chroot,
  SetGid,
  SetUid,
  BoundingSet,
  Capabilities,
  Ambient,
  Chdir,
  ParentDeath,
  Exec
};

struct ChildReport {
  ChildStep step;
  int err;
  int detail;  // the capability number for BoundingSet and Ambient
};

struct ChildContext {
  const char* rootfs;
  char* const* argv;
  char* const* envp;
  const int* caps;
  size_t capCount;
  int lastCap;  // the highest capability number the kernel knows
  int syncFd;
  int reportFd;
  pid_t launcher;
  int traceSocket;  // -1: no exec trace
  const sock_fprog* traceFilter;
};

[[noreturn]] void childFail(const ChildContext& c, ChildStep step, int err, int detail = 0) {
  const ChildReport report{step, err, detail};
  [[maybe_unused]] const ssize_t n = ::write(c.reportFd, &report, sizeof report);
  ::_exit(127);
}

int childMain(void* arg) {
  const ChildContext& c = *static_cast<const ChildContext*>(arg);

  // Until the launcher has written the id maps this process has no uid or
  // gid inside its namespace, and changing to 0 would fail.
  char go = 0;
  ssize_t n;
  while ((n = ::read(c.syncFd, &go, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) childFail(c, ChildStep::AwaitIdMaps, n < 0 ? errno : ECANCELED);

  // First of all, while this process still has every capability in its new
  // namespace: from here on, every exec of it and of whatever it starts is
  // seen by the tracer. The listener goes to the tracer and is closed here,
  // so nothing in the sandbox can ever answer for it.
  if (c.traceSocket >= 0) {
    const int listener = installExecTraceFilter(*c.traceFilter);
    if (listener < 0) childFail(c, ChildStep::TraceFilter, errno);
    if (!sendDescriptor(c.traceSocket, listener)) childFail(c, ChildStep::TraceHandOver, errno);
    ::close(listener);
    ::close(c.traceSocket);
  }

  if (c.capCount > 0 && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
    childFail(c, ChildStep::KeepCaps, errno);
  }
  if (::chroot(c.rootfs) != 0) childFail(c, ChildStep::Chroot, errno);
  // Group before user: once the user is changed, the right to change the
  // group may be gone. No supplementary groups: only one gid is mapped.
  if (::setgid(0) != 0) childFail(c, ChildStep::SetGid, errno);
  if (::setuid(0) != 0) childFail(c, ChildStep::SetUid, errno);

  // The command keeps the granted capabilities and nothing else. Root
  // inside the namespace would get back at its exec whatever the bounding
  // set still holds, so everything else leaves that set first; the
  // permitted, effective and inheritable sets become exactly the grant.
  // Ambient ones survive the exec of a program without file capabilities;
  // an ambient capability must be both permitted and inheritable.
  const auto granted = [&c](int cap) {
    for (size_t i = 0; i < c.capCount; ++i) {
      if (c.caps[i] == cap) return true;
    }
    return false;
  };
  for (int cap = 0; cap <= c.lastCap; ++cap) {
    if (!granted(cap) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
      childFail(c, ChildStep::BoundingSet, errno, cap);
    }
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (size_t i = 0; i < c.capCount; ++i) {
    const auto bit = 1u << (c.caps[i] % 32);
    data[c.caps[i] / 32].permitted |= bit;
    data[c.caps[i] / 32].effective |= bit;
    data[c.caps[i] / 32].inheritable |= bit;
  }
  if (::capset(&header, data) != 0) childFail(c, ChildStep::Capabilities, errno);
  for (size_t i = 0; i < c.capCount; ++i) {
    if (::cap_set_ambient(c.caps[i], CAP_SET) != 0)
      childFail(c, ChildStep::Ambient, errno, c.caps[i]);
  }
  if (::chdir("/") != 0) childFail(c, ChildStep::Chdir, errno);
  // The router stops an app by killing its launcher; the command must not
  // outlive it. Set last: a change of user clears it. If the launcher is
  // already gone, the signal would never come.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFail(c, ChildStep::ParentDeath, errno);
  if (::getppid() != c.launcher) childFail(c, ChildStep::ParentDeath, ESRCH);
  ::execve(c.argv[0], c.argv, c.envp);
  childFail(c, ChildStep::Exec, errno);
}

// --- The launcher's side of the start -------------------------------------

std::string describeChildFailure(const ChildReport& report, const Plan& plan) {
  std::string what;
  switch (report.step) {
    case ChildStep::AwaitIdMaps:
      what = "wait for id maps";
      break;
    case ChildStep::TraceFilter:
      what = "install exec trace filter";
      break;
    case ChildStep::TraceHandOver:
      what = "hand exec trace listener to tracer";
      break;
    case ChildStep::KeepCaps:
      what = "keep capabilities";
      break;
    case ChildStep::Chroot:
      what = "chroot " + plan.rootfs;
      break;
    case ChildStep::SetGid:
      what = "setgid 0";
      break;
    case ChildStep::SetUid:
      what = "setuid 0";
      break;
    case ChildStep::BoundingSet:
      what = fmt::format("drop bounding capability {}", report.detail);
      break;
    case ChildStep::Capabilities:
      what = "set capabilities";
      break;
    case ChildStep::Ambient:
      what = fmt::format("raise ambient capability {}", report.detail);
      break;
    case ChildStep::Chdir:
      what = "chdir /";
      break;
    case ChildStep::ParentDeath:
      what = "set parent death signal";
      break;
    case ChildStep::Exec:
      what = "exec " + plan.argv[0];
      break;
  }
  return sysError(what, report.err).message();
}

Status writeProcFile(pid_t pid, const char* name, const std::string& content) {
  const std::string path = fmt::format("/proc/{}/{}", pid, name);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + path, errno));
  // The kernel takes a map in one write or not at all.
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return std::unexpected(sysError("write " + path, errno));
  }
  return {};
}

// User and group 0 inside become the one host id; setgroups must be denied
// before an unprivileged-style gid map is accepted, and it also keeps the
// app from dropping a group to get around a "deny group" permission.
Status writeIdMaps(pid_t pid, long long hostId) {
  const std::string map = fmt::format("0 {} 1\n", hostId);
  if (auto s = writeProcFile(pid, "uid_map", map); !s) return s;
  if (auto s = writeProcFile(pid, "setgroups", "deny"); !s) return s;
  return writeProcFile(pid, "gid_map", map);
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The kernel's highest capability number; the newest this program knows
// when the kernel does not say (numbers it does not have are skipped).
int lastCapability() {
  UniqueFd fd(::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC));
  char text[16] = {};
  if (!fd || ::read(fd.get(), text, sizeof text - 1) <= 0) return CAP_LAST_CAP;
  const int last = std::atoi(text);
  return last > 0 ? last : CAP_LAST_CAP;
}

// Starts the command; on success the child has exec'd (or is about to, with
// nothing left that can fail) and its pid is returned.
Result<pid_t> startChild(const Plan& plan, int traceSocket) {
  int syncPipe[2];
  int reportPipe[2];
  if (::pipe2(syncPipe, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
  UniqueFd syncRead(syncPipe[0]), syncWrite(syncPipe[1]);
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
  UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);

  std::vector<char*> argv;
  for (const auto& arg : plan.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const ChildContext context{plan.rootfs.c_str(), argv.data(),       environ,
                             plan.caps.data(),    plan.caps.size(),  lastCapability(),
                             syncRead.get(),      reportWrite.get(), ::getpid(),
                             traceSocket,         &execTraceFilter()};

  constexpr size_t kStackSize = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(sysError("mmap", errno));
  // SIGCHLD as the exit signal: waitpid sees it like any forked child. The
  // child keeps the launcher's process group and session.
  const pid_t pid =
      ::clone(childMain, static_cast<char*>(stack) + kStackSize,
              CLONE_NEWUSER | CLONE_NEWNS | SIGCHLD, const_cast<ChildContext*>(&context));
  const int cloneErr = errno;
  ::munmap(stack, kStackSize);  // the child has its own copy
  if (pid < 0) return std::unexpected(sysError("clone", cloneErr));
  syncRead.reset();
  reportWrite.reset();

  if (auto s = writeIdMaps(pid, plan.uid); !s) {
    killAndReap(pid);
    return std::unexpected(s.error());
  }
  const char go = 1;
  if (::write(syncWrite.get(), &go, 1) != 1) {
    const int err = errno;
    killAndReap(pid);
    return std::unexpected(sysError("release child", err));
  }
  syncWrite.reset();

  ChildReport report{};
  ssize_t n;
  while ((n = ::read(reportRead.get(), &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;  // the report pipe closed on exec
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof report))
    return std::unexpected(sysError("read child report", n < 0 ? errno : EIO));
  return std::unexpected(Error(describeChildFailure(report, plan)));
}

volatile sig_atomic_t runningChild = 0;

void forwardSignal(int signal) {
  if (runningChild > 0) ::kill(static_cast<pid_t>(runningChild), signal);
}

// A polite stop of the launcher (SIGTERM first, as the router does) reaches
// the command, and the launcher stays to reap it and undo the mounts.
void forwardStopSignals(pid_t child) {
  runningChild = child;
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
}

std::string listOfNumbers(const std::vector<int>& numbers) {
  std::vector<std::string> items;
  for (const int n : numbers) items.push_back(std::to_string(n));
  return gotext::list(items);
}

}  // namespace

Result<int> launch(const Plan& plan, const DebugLog& log) {
  if (plan.traceOnly) return runTraceOnly(plan, log);
  // This program never starts a second thread, so the namespace joined here
  // (setns acts on the calling thread) is the one the child is cloned from.

  UniqueFd netns;  // held until the end
  if (!plan.netns.empty()) {
    const std::string path = "/var/run/netns/" + plan.netns;
    netns.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!netns) return std::unexpected(sysError("open netns " + path, errno));
    if (::setns(netns.get(), CLONE_NEWNET) != 0) {
      return std::unexpected(sysError("setns " + path, errno));
    }
  }

  // Declared before anything can fail after a mount, so the mounts are
  // undone on every way out.
  BindMounts mounts;
  UniqueFd root(::open(plan.rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int rootErr = errno;
  for (const BindSpec& bind : plan.binds) {
    const auto context = fmt::format("prepare bind target {} -> {}", bind.source, bind.target);
    if (!root) return std::unexpected(sysError(context + ": open " + plan.rootfs, rootErr));
    auto target = prepareBindTarget(bind.source, root.get(), plan.rootfs, bind.inside);
    if (!target) return std::unexpected(target.error().wrap(context));

    log.record(fmt::format("bind mount {} -> {}", bind.source, bind.target));
    // Onto the descriptor, not the path: the object just checked is the one
    // mounted on, whatever the app has linked in since.
    if (::mount(bind.source.c_str(), fdPath(target->get()).c_str(), nullptr, MS_BIND | MS_REC,
                nullptr) != 0) {
      const int err = errno;
      log.record("bind mount failed: " + errnoText(err));
      return std::unexpected(
          sysError(fmt::format("bind mount {} -> {}", bind.source, bind.target), err));
    }
    // Looked up again from the root, the path now ends on the new mount.
    const int mounted = openInRoot(root.get(), bind.inside, O_PATH);
    mounts.add(bind.source, bind.target, UniqueFd(mounted < 0 ? -1 : mounted));
  }

  log.record("ambient caps: " + listOfNumbers(plan.caps));

  // The router supplies /proc with a bind; the directory is only a landing
  // place for it and for anything run by hand.
  if (root) ::mkdirat(root.get(), "proc", 0755);

  UniqueFd traceSocket;
  if (!plan.tracePath.empty()) {
    auto socket = startTracer(tracerSettings(plan, ::getpid()));
    if (!socket) return std::unexpected(socket.error().wrap("start"));
    traceSocket = std::move(*socket);
  }

  log.record("starting child pid will follow");
  auto child = startChild(plan, traceSocket.get());
  traceSocket.reset();  // the tracer sees the end of it if the child never hands over
  if (!child) {
    log.record("cmd.Start error: " + child.error().message());
    return std::unexpected(child.error().wrap("start"));
  }
  forwardStopSignals(*child);
  log.record(fmt::format("child started pid={}, waiting", *child));

  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(*child, &status, 0)) < 0 && errno == EINTR) {
  }
  runningChild = 0;  // its pid may be reused from here on
  if (waited < 0) {
    const int err = errno;
    log.record("child exited err=" + sysError("wait", err).message());
    return std::unexpected(sysError("run: wait", err));
  }
  log.record("child exited err=" + (status == 0 ? std::string("<nil>") : waitStatusText(status)));
  mounts.undo();

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 255;
  return std::unexpected(Error("run: " + waitStatusText(status)));
}

}  // namespace pb::exec
