// SPDX-License-Identifier: Apache-2.0
#include "router/sys/uid_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

#include "common/unique_fd.hpp"

namespace pb {

namespace {

constexpr auto kSweepPause = std::chrono::milliseconds(20);
constexpr int kMaxSweeps = 150;
constexpr auto kFirstGraceLook = std::chrono::milliseconds(10);

// The value of `key` ("State:", "Uid:") in a status file, up to the end of
// its line; empty when the file has no such line.
std::string_view statusField(std::string_view status, std::string_view key) {
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(at, end - at);
    if (line.starts_with(key)) return line.substr(key.size());
    at = end + 1;
  }
  return {};
}

// "State:\tZ (zombie)" and "Uid:\t1001\t1001\t1001\t1001" of a status file;
// read once per process on every look, so it is parsed without copies.
bool statusShowsLiveUid(std::string_view status, uid_t uid) {
  const std::string_view state = statusField(status, "State:");
  const size_t letter = state.find_first_not_of(" \t");
  if (letter != std::string_view::npos && state[letter] == 'Z') return false;
  std::string_view ids = statusField(status, "Uid:");
  // Real, effective and saved; the file-system uid follows the effective.
  for (int i = 0; i < 3; ++i) {
    const size_t first = ids.find_first_not_of(" \t");
    if (first == std::string_view::npos) break;
    ids.remove_prefix(first);
    uid_t value = 0;
    const auto [end, error] = std::from_chars(ids.data(), ids.data() + ids.size(), value);
    if (error != std::errc() || end == ids.data()) break;
    if (value == uid) return true;
    ids.remove_prefix(static_cast<size_t>(end - ids.data()));
  }
  return false;
}

}  // namespace

bool isAppUid(uid_t uid) { return uid != 0 && uid != ::getuid(); }

bool uidHasProcesses(uid_t uid, const std::string& procRoot) {
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return false;
  bool found = false;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // The lines looked at come first; the rest of the file is not needed.
    char status[4096];
    const std::string path = std::string(name) + "/status";
    const UniqueFd file(::openat(::dirfd(dir), path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const ssize_t size = file ? ::read(file.get(), status, sizeof status) : -1;
    if (size > 0 && statusShowsLiveUid({status, static_cast<size_t>(size)}, uid)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

namespace {

struct UidSignal {
  uid_t uid;
  int signal;
};

// The helper's whole life, on a stack of its own in the router's memory:
// only raw system calls, which touch no state the router's threads share.
int signalAsUid(void* argument) {
  const auto& request = *static_cast<const UidSignal*>(argument);
  const uid_t uid = request.uid;
  if (::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
      ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
    return 1;
  }
  // Leaving root for an ordinary uid clears every capability; kill(-1)
  // with one left (CAP_KILL) would reach every process on the host.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, caps) != 0 || caps[0].effective != 0 ||
      caps[1].effective != 0) {
    return 1;
  }
  ::syscall(SYS_kill, -1, request.signal);
  return 0;
}

}  // namespace

void signalUidProcesses(uid_t uid, int signal) {
  if (!isAppUid(uid)) return;
  // The helper shares the router's memory and this thread waits until it
  // has ended (as posix_spawn does): copying the router's page tables for
  // a few system calls cost more than all of them. With every signal
  // blocked, no handler of the router runs on the helper.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  alignas(16) char stack[16 * 1024];
  UidSignal request{uid, signal};
  const pid_t helper =
      ::clone(signalAsUid, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (helper < 0) return;
  while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool endUidProcesses(uid_t uid, std::chrono::milliseconds grace) {
  if (!isAppUid(uid)) return false;
  // Each look reads every status file on the host, so the looks thin out.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (auto pause = kFirstGraceLook; std::chrono::steady_clock::now() < deadline; pause *= 2) {
    if (!uidHasProcesses(uid)) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        pause, deadline - std::chrono::steady_clock::now()));
  }
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    if (!uidHasProcesses(uid)) return true;
    signalUidProcesses(uid, SIGKILL);
    std::this_thread::sleep_for(kSweepPause);
  }
  return !uidHasProcesses(uid);
}

}  // namespace pb
