// SPDX-License-Identifier: Apache-2.0
#include "router/sys/system_calls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "router/sys/launch.hpp"
#include "router/sys/uid_processes.hpp"

namespace pb {

Status RealSystemCalls::bindMount(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fail(errnoText(errno));
  }
  return {};
}

Status RealSystemCalls::detach(const std::string& target, bool noFollow) {
  // A lazy detach takes the mount out of the tree at once, even while files on it are open; the
  // kernel finishes the unmount when the last user is gone.
  const int flags = MNT_DETACH | (noFollow ? UMOUNT_NOFOLLOW : 0);
  if (::umount2(target.c_str(), flags) != 0) {
    return fail(errnoText(errno));
  }
  return {};
}

bool RealSystemCalls::mountedOn(const std::string& target) {
  struct statx entry {};
  if (::statx(AT_FDCWD, target.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE,
              &entry) != 0) {
    // A missing path proves there is no mount. Any other failure, such as EACCES, proves nothing
    // and counts as mounted.
    return errno != ENOENT && errno != ENOTDIR;
  }
  // Without this mask bit the kernel does not report the attribute at all, so a clear attribute
  // would say nothing; the answer is again the cautious one.
  if ((entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return true;
  return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

Status RealSystemCalls::signal(pid_t pid, int signal) {
  if (::kill(pid, signal) != 0) {
    return fail(errnoText(errno));
  }
  return {};
}

Status RealSystemCalls::chown(const std::string& path, uid_t uid) {
  // This call follows a symbolic link, so the owner of the link's target changes, not that of the
  // link.
  while (::chown(path.c_str(), uid, uid) != 0) {
    if (errno != EINTR) return fail(errnoText(errno));
  }
  return {};
}

Result<pid_t> RealSystemCalls::startWithOutput(const Command& command, const std::string& logPath,
                                               const std::string& tag) {
  // The pb:: picks the free function; the bare name would find this method and recurse.
  return pb::startWithOutput(command, logPath, tag);
}

Result<pid_t> RealSystemCalls::spawn(const Command& command, int outputFd) {
  return spawnProcess(command, outputFd);
}

Result<UniqueFd> RealSystemCalls::endNotice(pid_t pid) {
  // An unreaped child keeps its pid, so the handle is on that child.
  UniqueFd handle = processHandle(pid);
  if (handle || errno == ESRCH) return handle;
  return fail(errnoText(errno));
}

int RealSystemCalls::reap(pid_t pid) { return waitForExit(pid); }

void RealSystemCalls::pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

Result<UniqueFd> RealSystemCalls::holdProcess(pid_t pid) {
  UniqueFd handle = processHandle(pid);
  if (!handle) return fail(errnoText(errno));
  return handle;
}

Status RealSystemCalls::signalHeld(int handle, int signal) {
  if (::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) != 0) {
    return fail(errnoText(errno));
  }
  return {};
}

bool RealSystemCalls::awaitHeldEnd(int handle, std::chrono::milliseconds limit) {
  // The handle turns readable when its process ends.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{.fd = handle, .events = POLLIN, .revents = 0};
    // The time left is worked out anew after each interruption: with a limit of 500 ms and a
    // signal after 200, the next poll gets about 300. It is held at zero or above because a
    // negative timeout would make poll wait forever.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool RealSystemCalls::uidBusy(uid_t uid) { return uidHasProcesses(uid); }

void RealSystemCalls::signalUid(uid_t uid, int signal) { signalUidProcesses(uid, signal); }

bool RealSystemCalls::endUid(uid_t uid, std::chrono::milliseconds grace) {
  return endUidProcesses(uid, grace);
}

}  // namespace pb
