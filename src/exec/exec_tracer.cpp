// SPDX-License-Identifier: Apache-2.0
#include "exec/exec_tracer.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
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
#include "exec/exec_filter.hpp"
#include "exec/exec_watch.hpp"
#include "exec/process_image.hpp"
#include "exec/trace_log.hpp"

namespace pb::exec {

namespace {

constexpr unsigned kX32Bit = 0x40000000;
// Only the exec stop: a thread is held from its exec's start to the new
// image, and let go there. If the tracer is gone, what it held is killed.
constexpr long kHoldOptions = PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
constexpr const char* kNoNewImage = "the exec returned without a new image";
// What the tracer answers once it is ready: the kernel watches the session,
// or the listener of the exec filter is awaited.
constexpr char kWatching = 'w', kHolding = 'h';
constexpr const char* kUnknownProgram = "(a path deeper than the kernel side follows)";
constexpr int kLiveCheckMs = 1000;
// Loading the watch takes tens of milliseconds; a tracer that never
// answers is stuck.
constexpr int kTracerReadyMs = 10000;

std::string now() { return timetext::localNano(timetext::now()); }

bool isStopSignal(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

bool isExecveat(const seccomp_data& data) {
  const unsigned nr = static_cast<unsigned>(data.nr);
  if (data.arch == AUDIT_ARCH_I386) return nr == 358;
  return (nr & ~kX32Bit) == 322 || (nr & ~kX32Bit) == 545;
}

size_t pointerSize(const seccomp_data& data) {
  return data.arch == AUDIT_ARCH_I386 || (static_cast<unsigned>(data.nr) & kX32Bit) ? 4 : 8;
}

class Tracer {
 public:
  Tracer(int listener, const TracerSettings& settings)
      : listener_(listener),
        settings_(settings),
        log_(settings.logPath, settings.source, settings.session) {
    char resolved[PATH_MAX];
    if (::realpath(settings.rootfs.c_str(), resolved)) rootfs_ = resolved;
  }

  // Until no process uses the filter and no thread is held any more.
  void run() {
    // The stops of the threads held come as SIGCHLD, read from a descriptor.
    sigset_t childSignals;
    sigemptyset(&childSignals);
    sigaddset(&childSignals, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childSignals, nullptr);
    UniqueFd signals(::signalfd(-1, &childSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    bool listening = true;
    while (listening || !held_.empty()) {
      pollfd p[2] = {{signals.get(), POLLIN, 0}, {listener_, short(listening ? POLLIN : 0), 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[0].revents & POLLIN) {
        signalfd_siginfo info;
        while (::read(signals.get(), &info, sizeof info) > 0) {
        }
        reapStops();
      }
      if (!listening) continue;
      if (p[1].revents & POLLIN) {
        serveOne();
      } else if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        listening = false;  // no process uses the filter any more
      }
    }
    for (const auto& [tid, held] : held_) log_.write(held.record);
    log_.finish(now());
  }

  // Until the last watched task is gone: the kernel has read each exec
  // already, and nothing waits for this process.
  void runWatched(ExecWatch& watch) {
    bool allGone = false;
    const ExecWatch::Handler handler = [&](const pb_exec_event& event) {
      if (event.kind == PB_EXEC_ALL_GONE) {
        allGone = true;
      } else if (event.kind == PB_EXEC_RAN) {
        onWatchedExec(event);
      } else if (event.kind == PB_EXEC_FAILED) {
        onWatchedFailure(event);
      }
      watch.setFolding(!log_.hasRoom());
    };
    const ExecWatch::RestHandler restHandler = [&](const pb_exec_rest& piece) {
      // A first piece starts afresh: an exec whose event was lost leaves
      // no part of its rest in the next one's digest.
      auto& digest = rests_[piece.pid];
      if (!digest || piece.first) digest = std::make_unique<RestDigest>();
      digest->update({piece.data, std::min<size_t>(piece.bytes, sizeof piece.data)});
    };
    // The kernel says when the last task is gone; should that event find no
    // room, the count of live tasks, looked at now and then, says so too.
    while (!allGone && watch.liveTasks() > 0) watch.poll(kLiveCheckMs, handler, restHandler);
    watch.poll(0, handler, restHandler);
    for (auto lost = watch.unrecorded(); lost > 0; --lost) {
      log_.fold(std::string(kFoldUnrecorded), 0, now());
    }
    log_.finish(now());
  }

 private:
  // A thread between the start of its exec and the new image (or the end of
  // the call): what it asked for, as read from it while it waited.
  struct Held {
    ExecTraceRecord record;
  };

  // An exec starts: the caller is held before it may go on, so the kernel
  // stops it once its new image is in place. Its earlier exec, if it is
  // still held, returned without one.
  void serveOne() {
    seccomp_notif notif{};
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &notif) != 0) return;  // the caller died
    const auto tid = static_cast<pid_t>(notif.pid);
    const auto earlier = held_.find(tid);
    const bool holding =
        earlier != held_.end() || ::ptrace(PTRACE_SEIZE, tid, 0, kHoldOptions) == 0;
    const int holdErr = holding ? 0 : errno;
    if (earlier != held_.end()) failed(earlier->second);
    seccomp_notif_resp answer{};
    answer.id = notif.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (holding || holdErr != ESRCH) {
      ExecTraceRecord record = asked(tid, notif.data);
      // What was read belongs to the caller only while it still waits.
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &notif.id) != 0) {
        if (holding) held_.erase(tid);
      } else if (holding) {
        held_[tid].record = std::move(record);
      } else {
        // Another process of the app traces the caller: its exec could not
        // be held, so it is refused rather than let run unseen.
        record.failed = "refused: the process is traced by another";
        log_.write(record);
        answer.flags = 0;
        answer.error = -EPERM;
      }
    }
    ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }

  void reapStops() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG | __WALL);
      if (pid <= 0) return;
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        // It ended before its exec completed: no image of it ran.
        if (const auto held = held_.find(pid); held != held_.end()) {
          failed(held->second);
          held_.erase(held);
        }
        continue;
      }
      if (!WIFSTOPPED(status)) continue;
      const int signal = WSTOPSIG(status);
      switch (status >> 16) {
        case PTRACE_EVENT_EXEC:
          onExec(pid);
          break;
        case PTRACE_EVENT_STOP:
          // A group stop (job control in a terminal) stays one, as untraced.
          ::ptrace(isStopSignal(signal) ? PTRACE_LISTEN : PTRACE_CONT, pid, 0, 0);
          break;
        default:  // a signal on its way: delivered as untraced
          ::ptrace(PTRACE_CONT, pid, 0, signal);
          break;
      }
    }
  }

  void failed(Held& held) {
    held.record.failed = kNoNewImage;
    log_.write(held.record);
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
    return joinPath(base, path);
  }

  static std::string joinPath(const std::string& base, const std::string& path) {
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

  // What a waiting exec asks for, read from the caller: it stands in the
  // trace only if the exec fails, as the caller's other threads may change
  // it after the read. Past the budget nothing is read.
  ExecTraceRecord asked(pid_t tid, const seccomp_data& data) const {
    ExecTraceRecord record = newRecord(tid, 0);
    if (!log_.hasRoom()) return record;
    if (const auto fields = statFields(tid); fields.size() > kStatPpid) {
      record.ppid = static_cast<pid_t>(fields[kStatPpid]);
    }
    const bool at = isExecveat(data);
    const TargetMemory memory(tid);
    const std::string path = memory.string(data.args[at ? 1 : 0]).value_or("");
    record.path = absolute(tid, path, at ? static_cast<int>(data.args[0]) : AT_FDCWD);
    uint64_t count = 0, bytes = 0;
    const std::string area =
        memory.stringArea(data.args[at ? 2 : 1], pointerSize(data), count, bytes);
    setArguments(record, area, bytes, count, "");
    return record;
  }

  // The new image is in place and has not run: everything is read from the
  // kernel's side, then the process is let go. Past the budget only what a
  // count needs is read.
  void onExec(pid_t pid) {
    unsigned long former = 0;
    ::ptrace(PTRACE_GETEVENTMSG, pid, 0, &former);
    if (static_cast<pid_t>(former) != pid) {
      // A thread other than the leader ran the exec and took the leader's
      // pid; a held leader ended in it without an image of its own.
      if (const auto leader = held_.find(pid); leader != held_.end()) {
        failed(leader->second);
        held_.erase(leader);
      }
    }
    const auto held = held_.find(static_cast<pid_t>(former));
    const pid_t ppid = held != held_.end() ? static_cast<pid_t>(held->second.record.ppid) : 0;
    if (held != held_.end()) held_.erase(held);
    const bool keep = log_.hasRoom();
    const auto image = readNewImage(pid, keep);
    ::ptrace(PTRACE_DETACH, pid, 0, 0);
    if (!image || image->exe.empty()) {
      // Killed at the stop: the new image never ran an instruction.
      ExecTraceRecord record = newRecord(pid, ppid);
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

  static std::string text(const char* bytes, unsigned int size) {
    return std::string(bytes, strnlen(bytes, std::min<size_t>(size, PB_EXEC_EVENT_PATH_BYTES)));
  }

  // The program as /proc/<pid>/exe shows it, put together by the kernel
  // side from the file it opened for the exec.
  static std::string exeOf(const pb_exec_event& event) {
    if (event.exe_bytes == 0) return kUnknownProgram;
    std::string exe = text(event.exe, event.exe_bytes);
    if (event.exe_deleted) exe += " (deleted)";
    return exe;
  }

  // The path asked for, made absolute with the directory the kernel side
  // read at the same moment.
  static std::string pathOf(const pb_exec_event& event) {
    std::string path = text(event.path, event.path_bytes);
    if (path.starts_with("/") || event.base_bytes == 0) return path;
    return joinPath(text(event.base, event.base_bytes), path);
  }

  static std::string_view argumentsOf(const pb_exec_event& event) {
    return {event.args, std::min<size_t>(event.arg_bytes, sizeof event.args)};
  }

  // The digest of the rest of the event's argument area, which came in
  // pieces before it; empty when not all of it could.
  std::string restDigestOf(const pb_exec_event& event) {
    const auto pending = rests_.find(event.pid);
    if (pending == rests_.end()) return "";
    std::unique_ptr<RestDigest> digest = std::move(pending->second);
    rests_.erase(pending);
    return event.rest_complete ? digest->finish() : "";
  }

  void onWatchedExec(const pb_exec_event& event) {
    const std::string restSha256 = restDigestOf(event);
    const std::string exe = insideSandbox(exeOf(event));
    if (!log_.hasRoom()) {
      log_.fold(exe, event.arg_total, now());
      return;
    }
    ExecTraceRecord record = newRecord(event.pid, event.ppid);
    record.exe = exe;
    record.path = pathOf(event);
    setArguments(record, argumentsOf(event), event.arg_total, event.argc, restSha256);
    log_.write(record);
  }

  void onWatchedFailure(const pb_exec_event& event) {
    ExecTraceRecord record = newRecord(event.pid, event.ppid);
    if (log_.hasRoom()) {
      record.path = pathOf(event);
      setArguments(record, argumentsOf(event), event.arg_total, event.argc, "");
    }
    record.failed = std::strerror(event.error);
    log_.write(record);
  }

  int listener_;
  const TracerSettings& settings_;
  TraceLog log_;
  std::string rootfs_;
  std::unordered_map<pid_t, Held> held_;
  // Per process, the digest of the argument area past an exec's first bytes
  // while its pieces come.
  std::unordered_map<pid_t, std::unique_ptr<RestDigest>> rests_;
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

Result<std::unique_ptr<ExecWatch>> watchSession(pid_t session) {
  auto watch = ExecWatch::open();
  if (!watch) return watch;
  if (auto watched = (*watch)->watch(session); !watched) {
    return std::unexpected(watched.error());
  }
  return watch;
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
    auto watch = watchSession(settings.session);
    if (watch) {
      [[maybe_unused]] const ssize_t n = ::write(theirs.get(), &kWatching, 1);
      theirs.reset();
      Tracer(-1, settings).runWatched(**watch);
      ::_exit(0);
    }
    ::dprintf(2, "pb-exec: exec trace: %s; holding each exec with seccomp and ptrace instead\n",
              watch.error().message().c_str());
    [[maybe_unused]] const ssize_t n = ::write(theirs.get(), &kHolding, 1);
    UniqueFd listener(receiveDescriptor(theirs.get()));
    theirs.reset();
    if (listener) Tracer(listener.get(), settings).run();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(Error("fork exec tracer: " + waitStatusText(status)));
  }
  // The tracer says how it traces once it is ready: from then on, every exec
  // of the session is seen.
  pollfd ready{ours.get(), POLLIN, 0};
  int polled;
  while ((polled = ::poll(&ready, 1, kTracerReadyMs)) < 0 && errno == EINTR) {
  }
  char mode = 0;
  if (polled <= 0 || ::read(ours.get(), &mode, 1) != 1) {
    return std::unexpected(Error("exec tracer did not get ready"));
  }
  if (mode == kWatching) return UniqueFd();
  return ours;
}

}  // namespace pb::exec
