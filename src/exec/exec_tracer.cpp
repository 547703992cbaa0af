#include "exec/exec_tracer.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "common/process_runner.hpp"
#include "common/time_text.hpp"
#include "exec/process_image.hpp"
#include "exec/trace_log.hpp"

namespace pb::exec {

namespace {

constexpr unsigned kX32Bit = 0x40000000;
constexpr int kAttachDeadlineMs = 10'000;
constexpr long kTraceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEFORK |
                               PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACESECCOMP |
                               PTRACE_O_EXITKILL;

std::string now() { return timetext::localNano(timetext::now()); }

bool isStopSignal(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// An exec the filter stopped at its start, followed to its end: the call as
// the thread made it.
struct AskedExec {
  bool at = false;  // execveat
  size_t pointerSize = 8;
  uint64_t args[6] = {};
};

std::optional<AskedExec> askedExec(pid_t tid) {
  __ptrace_syscall_info info{};
  if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0 ||
      info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
    return std::nullopt;
  }
  AskedExec asked;
  const auto nr = static_cast<unsigned>(info.seccomp.nr);
  if (info.arch == AUDIT_ARCH_I386) {
    asked.at = nr == 358;
    asked.pointerSize = 4;
  } else {
    asked.at = (nr & ~kX32Bit) == 322 || (nr & ~kX32Bit) == 545;
    asked.pointerSize = (nr & kX32Bit) ? 4 : 8;
  }
  std::memcpy(asked.args, info.seccomp.args, sizeof asked.args);
  return asked;
}

class Tracer {
 public:
  explicit Tracer(const TracerSettings& settings)
      : settings_(settings), log_(settings.logPath, settings.source, settings.session) {
    char resolved[PATH_MAX];
    if (::realpath(settings.rootfs.c_str(), resolved)) rootfs_ = resolved;
  }

  // Until nothing it follows is left.
  void run() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, __WALL);
      if (pid < 0) {
        if (errno == EINTR) continue;
        break;  // ECHILD: nothing is followed any more
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        // A thread that asked for an exec and ended first (the exec of
        // another thread of its process killed it) ran nothing.
        asked_.erase(pid);
      } else if (WIFSTOPPED(status)) {
        onStop(pid, status);
      }
    }
    log_.finish(now());
  }

 private:
  // On; through to the end of the exec call when one is under way.
  void resume(pid_t tid, int signal) {
    ::ptrace(asked_.contains(tid) ? PTRACE_SYSCALL : PTRACE_CONT, tid, 0, signal);
  }

  void onStop(pid_t tid, int status) {
    const int signal = WSTOPSIG(status);
    switch (status >> 16) {
      case PTRACE_EVENT_SECCOMP:
        if (const auto asked = askedExec(tid)) asked_[tid] = *asked;
        resume(tid, 0);
        return;
      case PTRACE_EVENT_EXEC:
        onExec(tid);
        ::ptrace(PTRACE_CONT, tid, 0, 0);
        return;
      case PTRACE_EVENT_STOP:
        // A group stop (job control in a terminal) stays one, as untraced;
        // any other event stop (a new process's first) just goes on.
        if (isStopSignal(signal)) {
          ::ptrace(PTRACE_LISTEN, tid, 0, 0);
        } else {
          resume(tid, 0);
        }
        return;
      case 0:
        break;
      default:  // fork, vfork, clone: the new one is followed by itself
        resume(tid, 0);
        return;
    }
    if (signal == (SIGTRAP | 0x80)) {
      onExecFailed(tid);
      ::ptrace(PTRACE_CONT, tid, 0, 0);
      return;
    }
    resume(tid, signal);  // a signal on its way: delivered as untraced
  }

  std::string insideSandbox(const std::string& hostPath) const {
    if (rootfs_.empty() || !hostPath.starts_with(rootfs_)) return hostPath;
    if (hostPath.size() == rootfs_.size()) return "/";
    if (hostPath[rootfs_.size()] != '/') return hostPath;
    return hostPath.substr(rootfs_.size());
  }

  // A path made absolute with the directory it is relative to, as far as
  // the kernel tells.
  std::string absolute(pid_t tid, const std::string& path, int dirfd) const {
    if (path.starts_with("/")) return path;
    const std::string base =
        dirfd == AT_FDCWD ? insideSandbox(readLink(procPath(tid, "cwd")))
                          : insideSandbox(readLink(procPath(tid, "fd/") + std::to_string(dirfd)));
    if (path.empty()) return base;  // AT_EMPTY_PATH: the descriptor itself
    return base + (base.ends_with("/") ? "" : "/") + path;
  }

  ExecTraceRecord newRecord(pid_t pid, pid_t ppid) const {
    return {.time = now(),
            .pid = pid,
            .ppid = ppid,
            .uid = settings_.uid,
            .source = settings_.source,
            .session = settings_.session};
  }

  // The process is stopped with its new image in place: everything is read
  // from the kernel's side. Past the budget only what a count needs is.
  void onExec(pid_t pid) {
    unsigned long former = 0;
    ::ptrace(PTRACE_GETEVENTMSG, pid, 0, &former);
    asked_.erase(static_cast<pid_t>(former));
    asked_.erase(pid);
    const bool keep = log_.hasRoom();
    const auto image = readNewImage(pid, keep);
    if (!image || image->exe.empty()) {
      // Killed at the stop: the new image never ran an instruction.
      ExecTraceRecord record = newRecord(pid, image ? image->ppid : 0);
      record.failed = "killed before it ran";
      log_.write(record);
      return;
    }
    const std::string exe = insideSandbox(image->exe);
    if (!keep) {
      log_.fold(exe, image->argBytes, now());
      return;
    }
    ExecTraceRecord record = newRecord(pid, image->ppid);
    record.exe = exe;
    record.path = absolute(pid, image->execPath, AT_FDCWD);
    setArguments(record, image->argArea, image->argBytes, image->argc, image->restSha256);
    log_.write(record);
  }

  // The exec call ended in the old image: it failed, and what it asked for
  // is read from the caller, whose other threads may have changed it since.
  void onExecFailed(pid_t tid) {
    const auto asked = asked_.find(tid);
    if (asked == asked_.end()) return;
    const AskedExec call = asked->second;
    asked_.erase(asked);
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_EXIT || !info.exit.is_error) {
      return;
    }
    const pid_t pid = threadGroup(tid);
    const auto fields = statFields(pid);
    ExecTraceRecord record =
        newRecord(pid, fields.size() > kStatPpid ? static_cast<pid_t>(fields[kStatPpid]) : 0);
    record.failed = errnoText(static_cast<int>(-info.exit.rval));
    const TargetMemory memory(tid);
    const std::string path = memory.string(call.args[call.at ? 1 : 0]).value_or("");
    record.path = absolute(tid, path, call.at ? static_cast<int>(call.args[0]) : AT_FDCWD);
    uint64_t count = 0, bytes = 0;
    const std::string area =
        memory.stringArea(call.args[call.at ? 2 : 1], call.pointerSize, count, bytes);
    setArguments(record, area, bytes, count, "");
    log_.write(record);
  }

  const TracerSettings& settings_;
  TraceLog log_;
  std::string rootfs_;
  std::unordered_map<pid_t, AskedExec> asked_;
};

// The tracer is a copy of the launcher and so shows the launcher's command
// line, which names the command. Whatever finds an app's processes by their
// command line (a level-2 stop ends everything that names the app's package;
// a restarted router looks for its launchers) must not take the tracer for
// one of them: only the program's name is left of it.
void hideArguments() {
  const auto fields = statFields(::getpid());
  if (fields.size() <= kStatArgEnd || fields[kStatArgEnd] <= fields[kStatArgStart]) return;
  char* const begin = reinterpret_cast<char*>(fields[kStatArgStart]);
  char* const end = reinterpret_cast<char*>(fields[kStatArgEnd]);
  char* const firstEnd =
      static_cast<char*>(std::memchr(begin, '\0', static_cast<size_t>(end - begin)));
  if (firstEnd) std::memset(firstEnd, 0, static_cast<size_t>(end - firstEnd));
}

bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// The tracer's side of attachTracer: the pid to follow, and errno back.
bool seizeAsked(int socket) {
  pid_t pid = 0;
  if (!waitReadable(socket, kAttachDeadlineMs) ||
      ::recv(socket, &pid, sizeof pid, 0) != static_cast<ssize_t>(sizeof pid) || pid <= 0) {
    return false;
  }
  const int err = ::ptrace(PTRACE_SEIZE, pid, 0, kTraceOptions) == 0 ? 0 : errno;
  bestEffort(::send(socket, &err, sizeof err, MSG_NOSIGNAL));
  return err == 0;
}

}  // namespace

TracerSettings tracerSettings(const Plan& plan, pid_t session) {
  return {.logPath = plan.tracePath,
          .rootfs = plan.rootfs,
          .uid = plan.uid,
          .source = plan.traceSource,
          .session = session};
}

Result<UniqueFd> startTracer(const TracerSettings& settings) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(sysError("exec trace socket", errno));
  }
  UniqueFd ours(pair[0]), theirs(pair[1]);
  const pid_t middle = ::fork();
  if (middle < 0) return std::unexpected(sysError("fork exec tracer", errno));
  if (middle == 0) {
    // The tracer is a grandchild: the caller may become the command (a
    // shell script's `wait` must not wait for the tracer, which in turn
    // waits for the script to end).
    const pid_t tracer = ::fork();
    if (tracer != 0) ::_exit(tracer < 0 ? 1 : 0);
    ours.reset();
    // Only its socket and the standard streams: the network namespace and
    // anything else the launcher holds stay out of its long life.
    ::close_range(3, static_cast<unsigned>(theirs.get()) - 1, 0);
    ::close_range(static_cast<unsigned>(theirs.get()) + 1, ~0U, 0);
    // A polite stop of the app's processes does not end it: it ends by
    // itself once the last of them is gone, having written what they did.
    for (const int signal : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTERM}) ::signal(signal, SIG_IGN);
    ::prctl(PR_SET_NAME, "pb-exec-trace", 0, 0, 0);
    hideArguments();
    const bool following = seizeAsked(theirs.get());
    theirs.reset();
    if (following) Tracer(settings).run();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(Error("fork exec tracer: " + waitStatusText(status)));
  }
  return ours;
}

Status attachTracer(int socket, pid_t pid) {
  if (::send(socket, &pid, sizeof pid, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof pid)) {
    return std::unexpected(sysError("hand process to exec tracer", errno));
  }
  int err = 0;
  if (!waitReadable(socket, kAttachDeadlineMs)) {
    return std::unexpected(Error("exec tracer: no answer within 10s"));
  }
  if (::recv(socket, &err, sizeof err, 0) != static_cast<ssize_t>(sizeof err)) {
    return std::unexpected(Error("exec tracer: ended before it could follow the command"));
  }
  if (err != 0) return std::unexpected(sysError("exec tracer: attach", err));
  return {};
}

}  // namespace pb::exec
