#include "exec/exec_tracer.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/process_runner.hpp"
#include "common/time_text.hpp"
#include "common/unique_fd.hpp"
#include "exec/exec_filter.hpp"
#include "exec/invocation.hpp"

namespace pb::exec {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kX32Bit = 0x40000000;
constexpr size_t kMaxArgs = 256;
constexpr size_t kMaxArgBytes = 4096;
constexpr size_t kMaxPending = 1024;
// How long a process may keep its old image after an exec before the exec
// counts as failed; and how often pending execs are looked at when idle.
constexpr auto kExecSettle = std::chrono::seconds(2);
constexpr int kIdlePollMs = 20;

std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

std::string readLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

std::optional<std::string> readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

struct ProcessIds {
  pid_t tgid = 0;
  pid_t ppid = 0;
};

std::optional<ProcessIds> readIds(pid_t tid) {
  const auto status = readSmallFile(procPath(tid, "status"));
  if (!status) return std::nullopt;
  const auto field = [&](const char* key) -> pid_t {
    const auto at = status->find(key);
    return at == std::string::npos
               ? 0
               : static_cast<pid_t>(std::atol(status->c_str() + at + std::strlen(key)));
  };
  ProcessIds ids{field("\nTgid:"), field("\nPPid:")};
  if (ids.tgid <= 0) return std::nullopt;
  return ids;
}

// What tells one image of a process from the next: the program file and
// where its arguments lie (a new address space puts them elsewhere), plus
// the start time, which an exec keeps and a recycled pid does not.
struct Image {
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned long long argStart = 0;
  unsigned long long startTime = 0;

  bool sameProgram(const Image& other) const {
    return dev == other.dev && ino == other.ino && argStart == other.argStart;
  }
};

std::optional<Image> readImage(pid_t pid) {
  const auto stat = readSmallFile(procPath(pid, "stat"));
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command name, starting with the state (field 3).
  std::vector<std::string_view> fields;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  size_t start = 0;
  while (start < rest.size()) {
    while (start < rest.size() && rest[start] == ' ') ++start;
    const size_t end = rest.find(' ', start);
    fields.push_back(rest.substr(start, end == std::string_view::npos ? rest.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  constexpr size_t kStartTime = 22 - 3, kArgStart = 48 - 3;
  if (fields.size() <= kArgStart) return std::nullopt;
  Image image;
  image.startTime = std::strtoull(std::string(fields[kStartTime]).c_str(), nullptr, 10);
  image.argStart = std::strtoull(std::string(fields[kArgStart]).c_str(), nullptr, 10);
  struct stat st {};
  if (::stat(procPath(pid, "exe").c_str(), &st) == 0) {
    image.dev = st.st_dev;
    image.ino = st.st_ino;
  }
  return image;
}

// Reads the target's memory; a string is cut at kMaxArgBytes.
class TargetMemory {
 public:
  explicit TargetMemory(pid_t tid)
      : fd_(::open(procPath(tid, "mem").c_str(), O_RDONLY | O_CLOEXEC)) {}
  bool ok() const { return static_cast<bool>(fd_); }

  std::optional<std::string> string(uint64_t address) const {
    std::string out;
    char chunk[256];
    while (out.size() < kMaxArgBytes) {
      const ssize_t n =
          ::pread(fd_.get(), chunk, sizeof chunk, static_cast<off_t>(address + out.size()));
      if (n <= 0) return out.empty() ? std::nullopt : std::optional(out);
      const void* nul = std::memchr(chunk, '\0', static_cast<size_t>(n));
      if (nul) return out + std::string(chunk, static_cast<const char*>(nul) - chunk);
      out.append(chunk, static_cast<size_t>(n));
    }
    out.resize(kMaxArgBytes);
    return out + "…";
  }

  std::vector<std::string> stringList(uint64_t address, size_t pointerSize) const {
    std::vector<std::string> list;
    for (size_t i = 0; address != 0 && i < kMaxArgs; ++i) {
      uint64_t pointer = 0;
      if (::pread(fd_.get(), &pointer, pointerSize,
                  static_cast<off_t>(address + i * pointerSize)) !=
          static_cast<ssize_t>(pointerSize)) {
        break;
      }
      if (pointer == 0) return list;
      list.push_back(string(pointer).value_or(""));
    }
    if (list.size() == kMaxArgs) list.push_back("…");
    return list;
  }

 private:
  UniqueFd fd_;
};

enum class Call { Execve, Execveat, ExitGroup };

std::optional<Call> classify(const seccomp_data& data) {
  const unsigned nr = static_cast<unsigned>(data.nr);
  if (data.arch == AUDIT_ARCH_I386) {
    if (nr == 11) return Call::Execve;
    if (nr == 358) return Call::Execveat;
    if (nr == 252) return Call::ExitGroup;
    return std::nullopt;
  }
  switch (nr & ~kX32Bit) {
    case 59:
    case 520:
      return Call::Execve;
    case 322:
    case 545:
      return Call::Execveat;
    case 231:
      return Call::ExitGroup;
    default:
      return std::nullopt;
  }
}

size_t pointerSize(const seccomp_data& data) {
  return data.arch == AUDIT_ARCH_I386 || (static_cast<unsigned>(data.nr) & kX32Bit) ? 4 : 8;
}

// An exec asked for by one thread, not yet known to have run or failed.
struct Pending {
  pid_t tgid = 0;
  ExecTraceRecord record;
  Image before;
  Clock::time_point askedAt;
};

std::vector<std::string> readCmdline(pid_t pid) {
  const auto text = readSmallFile(procPath(pid, "cmdline"));
  return text ? splitCmdline(*text) : std::vector<std::string>{};
}

class Tracer {
 public:
  Tracer(int listener, const TracerSettings& settings)
      : listener_(listener), settings_(settings), log_(settings.logPath, settings.budget) {
    char resolved[PATH_MAX];
    if (::realpath(settings.rootfs.c_str(), resolved)) rootfs_ = resolved;
  }

  void run() {
    auto lookedAt = Clock::now();
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      const int ready = ::poll(&p, 1, pending_.empty() ? -1 : kIdlePollMs);
      if (ready < 0 && errno != EINTR) break;
      // Also while busy: a process that execs once and stays is settled
      // only here, and must not wait for a quiet moment.
      if (Clock::now() - lookedAt >= std::chrono::milliseconds(kIdlePollMs)) {
        settlePending(false);
        lookedAt = Clock::now();
      }
      if (ready <= 0) continue;
      if (p.revents & POLLIN) {
        serveOne();
      } else if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        break;  // no process uses the filter any more
      }
    }
    settlePending(true);
    log_.flushDropped(timetext::localNano(timetext::now()));
  }

 private:
  void serveOne() {
    seccomp_notif notif{};
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &notif) != 0) return;  // the caller died
    const auto call = classify(notif.data);
    if (call == Call::ExitGroup) {
      // Every thread but the caller is about to be killed: no exec of the
      // process is still under way.
      if (const auto ids = readIds(static_cast<pid_t>(notif.pid))) {
        settleProcess(ids->tgid, [](const Pending&) { return true; });
      }
    } else if (call) {
      noteExec(notif, *call);
    }
    seccomp_notif_resp answer{};
    answer.id = notif.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }

  std::string insideSandbox(const std::string& hostPath) const {
    if (rootfs_.empty() || !hostPath.starts_with(rootfs_)) return hostPath;
    if (hostPath.size() == rootfs_.size()) return "/";
    if (hostPath[rootfs_.size()] != '/') return hostPath;
    return hostPath.substr(rootfs_.size());
  }

  // The path the exec names, made absolute with the directory it is relative
  // to (a descriptor, the working directory), as far as the kernel tells.
  std::string askedPath(pid_t tid, const seccomp_data& data, Call call,
                        const TargetMemory& memory) const {
    const bool at = call == Call::Execveat;
    const std::string path = memory.string(data.args[at ? 1 : 0]).value_or("");
    if (path.starts_with("/")) return path;
    const int dirfd = at ? static_cast<int>(data.args[0]) : AT_FDCWD;
    const std::string base =
        dirfd == AT_FDCWD ? insideSandbox(readLink(procPath(tid, "cwd")))
                          : insideSandbox(readLink(procPath(tid, "fd/") + std::to_string(dirfd)));
    if (path.empty()) return base;  // AT_EMPTY_PATH: the descriptor itself
    return base + (base.ends_with("/") ? "" : "/") + path;
  }

  void noteExec(const seccomp_notif& notif, Call call) {
    const auto tid = static_cast<pid_t>(notif.pid);
    const auto ids = readIds(tid);
    if (!ids) return;
    // Earlier execs of the process are settled first, whether or not this
    // one is recorded: one of this thread is over (it asks again, so that
    // one failed unless the image changed); one of another thread may still
    // be under way and is left waiting.
    settleProcess(ids->tgid, [tid](const Pending& p) { return p.record.pid == tid; });
    if (!log_.admit(Clock::now())) return;
    const TargetMemory memory(tid);
    const auto before = readImage(ids->tgid);
    if (!memory.ok() || !before) return;
    Pending pending;
    pending.tgid = ids->tgid;
    pending.record.time = timetext::localNano(timetext::now());
    pending.record.pid = tid;  // the pid the new image will have is set when it is known
    pending.record.ppid = ids->ppid;
    pending.record.uid = settings_.uid;
    pending.record.source = settings_.source;
    pending.record.session = settings_.session;
    pending.record.path = askedPath(tid, notif.data, call, memory);
    pending.record.argv =
        memory.stringList(notif.data.args[call == Call::Execveat ? 2 : 1], pointerSize(notif.data));
    pending.before = *before;
    pending.askedAt = Clock::now();
    // What was read belongs to the caller only while it still waits.
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &notif.id) != 0) return;
    if (pending_.size() >= kMaxPending) settleOldestProcess();
    pending_[tid] = std::move(pending);
  }

  // Settles the pending execs of one process by what the kernel shows of it
  // now. Gone (a signal, SIGKILL included, ended it before anything was read):
  // what ran is unknown, and is written as unknown, never as the path asked
  // for, which a racing thread may have changed after it was read. A new
  // image: exactly one exec took effect (the kernel kills the other threads
  // of a process that execs), the one whose arguments the image shows, and
  // its program is the kernel's own name of it. The old image still: the
  // execs that `over` says are finished failed and ran nothing (a shell
  // trying each directory of PATH does this all the time).
  template <class Over>
  void settleProcess(pid_t tgid, const Over& over) {
    std::vector<pid_t> mine;
    for (const auto& [tid, pending] : pending_) {
      if (pending.tgid == tgid) mine.push_back(tid);
    }
    if (mine.empty()) return;
    const auto now = readImage(tgid);
    std::vector<pid_t> ran;
    for (const pid_t tid : mine) {
      const Pending& pending = pending_.at(tid);
      if (!now || now->startTime != pending.before.startTime) {
        writeUnknown(pending);
        pending_.erase(tid);
      } else if (!now->sameProgram(pending.before)) {
        ran.push_back(tid);
      } else if (over(pending)) {
        pending_.erase(tid);
      }
    }
    if (ran.empty()) return;
    const std::string exe = readLink(procPath(tgid, "exe"));
    // Several threads asked at once (rare): the arguments the kernel gave
    // the new image tell which of them it was.
    const std::vector<std::string> cmdline =
        ran.size() > 1 ? readCmdline(tgid) : std::vector<std::string>{};
    const auto byArguments = std::find_if(ran.begin(), ran.end(), [&](pid_t tid) {
      return ran.size() > 1 && pending_.at(tid).record.argv == cmdline;
    });
    const pid_t chosen = byArguments != ran.end()
                             ? *byArguments
                             : *std::min_element(ran.begin(), ran.end(), [&](pid_t a, pid_t b) {
                                 return pending_.at(a).askedAt < pending_.at(b).askedAt;
                               });
    Pending& pending = pending_.at(chosen);
    if (exe.empty()) {
      writeUnknown(pending);
    } else {
      pending.record.pid = tgid;
      pending.record.exe = insideSandbox(exe);
      log_.write(pending.record);
    }
    for (const pid_t tid : ran) pending_.erase(tid);
  }

  void writeUnknown(const Pending& pending) {
    ExecTraceRecord record = pending.record;
    record.pid = pending.tgid;
    record.exe.clear();
    log_.write(record);
  }

  void settleOldestProcess() {
    auto oldest = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.askedAt < oldest->second.askedAt) oldest = it;
    }
    settleProcess(oldest->second.tgid, [](const Pending&) { return true; });
  }

  // Execs that took effect are written, those of vanished processes as
  // unknown, those still on the old image after a while count as failed. At
  // the end (`all`) every one is settled.
  void settlePending(bool all) {
    std::vector<pid_t> processes;
    for (const auto& [tid, pending] : pending_) processes.push_back(pending.tgid);
    const auto settled = [all](const Pending& p) {
      return all || Clock::now() - p.askedAt > kExecSettle;
    };
    for (const pid_t tgid : processes) settleProcess(tgid, settled);
  }

  int listener_;
  const TracerSettings& settings_;
  TraceLog log_;
  std::string rootfs_;
  std::unordered_map<pid_t, Pending> pending_;
};

// The tracer is a copy of the launcher and so shows the launcher's command
// line, which names the command. Whatever finds an app's processes by their
// command line (a level-2 stop ends everything that names the app's package;
// a restarted router looks for its launchers) must not take the tracer for
// one of them: only the program's name is left of it.
void hideArguments() {
  const auto stat = readSmallFile(procPath(::getpid(), "stat"));
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return;
  std::vector<unsigned long long> fields;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 2);
  for (size_t at = 0; at < rest.size();) {
    fields.push_back(std::strtoull(rest.data() + at, nullptr, 10));
    const size_t space = rest.find(' ', at);
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  constexpr size_t kArgStart = 48 - 3, kArgEnd = 49 - 3;
  if (fields.size() <= kArgEnd || fields[kArgEnd] <= fields[kArgStart]) return;
  char* const begin = reinterpret_cast<char*>(fields[kArgStart]);
  char* const end = reinterpret_cast<char*>(fields[kArgEnd]);
  char* const firstEnd =
      static_cast<char*>(std::memchr(begin, '\0', static_cast<size_t>(end - begin)));
  if (firstEnd) std::memset(firstEnd, 0, static_cast<size_t>(end - firstEnd));
}

}  // namespace

TracerSettings tracerSettings(const Plan& plan, pid_t session) {
  return {.logPath = plan.tracePath,
          .rootfs = plan.rootfs,
          .uid = plan.uid,
          .source = plan.traceSource,
          .session = session,
          .budget = {}};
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
  return ours;
}

}  // namespace pb::exec
