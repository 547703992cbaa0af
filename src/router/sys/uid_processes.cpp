#include "router/sys/uid_processes.hpp"

#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "common/fs.hpp"

namespace pb {

namespace {

constexpr auto kSweepPause = std::chrono::milliseconds(20);
constexpr int kMaxSweeps = 150;
constexpr auto kFirstGraceLook = std::chrono::milliseconds(10);

// "State:\tZ (zombie)" and "Uid:\t1001\t1001\t1001\t1001" of a status file.
bool statusShowsLiveUid(const std::string& status, uid_t uid) {
  bool owned = false;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key;
    if (key == "State:" && words >> value && value == "Z") return false;
    if (key != "Uid:") continue;
    // Real, effective and saved; the file-system uid follows the effective.
    for (int i = 0; i < 3 && words >> value; ++i) owned = owned || value == std::to_string(uid);
  }
  return owned;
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
    const auto status = fs::readFile(procRoot + "/" + std::string(name) + "/status");
    if (status && statusShowsLiveUid(*status, uid)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

void signalUidProcesses(uid_t uid, int signal) {
  if (!isAppUid(uid)) return;
  // Between fork and _exit only raw system calls: the router has threads.
  const pid_t helper = ::fork();
  if (helper == 0) {
    if (::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0)
      ::_exit(1);
    // Leaving root for an ordinary uid clears every capability; kill(-1)
    // with one left (CAP_KILL) would reach every process on the host.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, caps) != 0 || caps[0].effective != 0 ||
        caps[1].effective != 0) {
      ::_exit(1);
    }
    ::kill(-1, signal);
    ::_exit(0);
  }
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
