#include "exec/exec_tracer.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/time_text.hpp"
#include "common/unique_fd.hpp"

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

struct Pending {
  ExecTraceRecord record;
  Image before;
  Clock::time_point askedAt;
};

class Tracer {
 public:
  Tracer(int listener, const TracerSettings& settings)
      : listener_(listener), settings_(settings), log_(settings.logPath, settings.budget) {
    char resolved[PATH_MAX];
    if (::realpath(settings.rootfs.c_str(), resolved)) rootfs_ = resolved;
  }

  void run() {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      const int ready = ::poll(&p, 1, pending_.empty() ? -1 : kIdlePollMs);
      if (ready < 0 && errno != EINTR) break;
      if (ready == 0) settlePending(false);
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
      if (const auto ids = readIds(static_cast<pid_t>(notif.pid))) confirm(ids->tgid);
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
    // A process that execs again has left its previous image: that one is
    // settled first, whether or not this exec is recorded.
    confirm(ids->tgid);
    if (!log_.admit(Clock::now())) return;
    const TargetMemory memory(tid);
    const auto before = readImage(ids->tgid);
    if (!memory.ok() || !before) return;
    Pending pending;
    pending.record.time = timetext::localNano(timetext::now());
    pending.record.pid = ids->tgid;
    pending.record.ppid = ids->ppid;
    pending.record.uid = settings_.uid;
    pending.record.path = askedPath(tid, notif.data, call, memory);
    pending.record.argv =
        memory.stringList(notif.data.args[call == Call::Execveat ? 2 : 1], pointerSize(notif.data));
    pending.before = *before;
    pending.askedAt = Clock::now();
    // What was read belongs to the caller only while it still waits.
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &notif.id) != 0) return;
    if (pending_.size() >= kMaxPending) settleOldest();
    pending_[ids->tgid] = std::move(pending);
  }

  // The process has a new image, or is about to leave it: the kernel's own
  // name of the program is read now, whatever path was asked for.
  void confirm(pid_t tgid) {
    const auto found = pending_.find(tgid);
    if (found == pending_.end()) return;
    Pending pending = std::move(found->second);
    pending_.erase(found);
    const auto now = readImage(tgid);
    if (!now || now->startTime != pending.before.startTime) return writeUnconfirmed(pending);
    // The same image as before the exec: the exec failed (a shell trying
    // each directory of PATH does this all the time) and ran nothing.
    if (now->sameProgram(pending.before)) return;
    pending.record.exe = insideSandbox(readLink(procPath(tgid, "exe")));
    log_.write(pending.record);
  }

  // The process ended without exit_group (a signal), so the program it ran
  // is known only by the path it asked for.
  void writeUnconfirmed(Pending& pending) { log_.write(pending.record); }

  void settleOldest() {
    auto oldest = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.askedAt < oldest->second.askedAt) oldest = it;
    }
    Pending pending = std::move(oldest->second);
    pending_.erase(oldest);
    writeUnconfirmed(pending);
  }

  // Idle: execs that have taken effect are written; those whose process
  // vanished are written as asked; those still on their old image after a
  // while failed. At the end (`all`) every one is settled.
  void settlePending(bool all) {
    std::vector<pid_t> due;
    for (const auto& [tgid, pending] : pending_) {
      const auto now = readImage(tgid);
      if (all || !now || now->startTime != pending.before.startTime ||
          !now->sameProgram(pending.before) || Clock::now() - pending.askedAt > kExecSettle) {
        due.push_back(tgid);
      }
    }
    for (const pid_t tgid : due) confirm(tgid);
  }

  int listener_;
  const TracerSettings& settings_;
  TraceLog log_;
  std::string rootfs_;
  std::unordered_map<pid_t, Pending> pending_;
};

}  // namespace

void serveExecTrace(int listener, const TracerSettings& settings) {
  Tracer(listener, settings).run();
}

}  // namespace pb::exec
