// SPDX-License-Identifier: Apache-2.0
#pragma once
// The privileged calls of an app's lifecycle, beside ProcessRunner. One idiom
// per operation:
// - the overlay is mounted with the program `mount -t overlay` and unmounted
//   with `umount -f`: those command lines are fixed, so they go through
//   ProcessRunner;
// - a launcher is signalled through a handle on the process (a pidfd), never
//   by its pid alone, which may have been given to another process since;
// - every other mount, unmount, signal and ownership change is a system call
//   made here, as is the start of a long-running child.
// Tests put a recorder in its place and check the exact sequences.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "common/error.hpp"
#include "common/process_runner.hpp"
#include "common/unique_fd.hpp"

namespace pb {

// A failed call's error is the system's text alone; the caller says what it
// was doing.
class SystemCalls {
 public:
  virtual ~SystemCalls() = default;

  // mount(2) of `source` onto `target` with MS_BIND | MS_REC.
  virtual Status bindMount(const std::string& source, const std::string& target) = 0;
  // umount2(2) with MNT_DETACH; with `noFollow` also UMOUNT_NOFOLLOW.
  virtual Status detach(const std::string& target, bool noFollow) = 0;
  // False only when `target` itself, not followed, is known to be no mount's
  // root in this mount namespace.
  virtual bool mountedOn(const std::string& target) = 0;
  // kill(2); signal 0 only asks whether the process still exists.
  virtual Status signal(pid_t pid, int signal) = 0;
  // chown(2) to uid:uid, retried when interrupted.
  virtual Status chown(const std::string& path, uid_t uid) = 0;
  // A child started without waiting, its output copied to `logPath` and to the
  // process log under `tag` (see sys/launch.hpp).
  virtual Result<pid_t> startWithOutput(const Command& command, const std::string& logPath,
                                        const std::string& tag) = 0;
  // A child started without waiting, its output going to `outputFd`.
  virtual Result<pid_t> spawn(const Command& command, int outputFd) = 0;
  // A descriptor that turns readable once the child has ended, leaving it
  // unreaped (a pidfd); an empty one when there is no such child left.
  virtual Result<UniqueFd> endNotice(pid_t pid) = 0;
  // Waits for the child and reaps it; its wait status.
  virtual int reap(pid_t pid) = 0;
  // The waits between a polite signal and a forceful one.
  virtual void pause(std::chrono::milliseconds duration) = 0;
  // A handle on the process that has `pid` now: what is sent through it
  // reaches that process or none, never a later one given the same pid.
  virtual Result<UniqueFd> holdProcess(pid_t pid) = 0;
  // pidfd_send_signal(2); signal 0 only asks whether the process still exists.
  virtual Status signalHeld(int handle, int signal) = 0;
  // Waits up to `limit` for the held process to end; true once it has.
  virtual bool awaitHeldEnd(int handle, std::chrono::milliseconds limit) = 0;
  // The processes of an app's own uid (see sys/uid_processes.hpp): whether
  // one lives, all of them signalled at once, all of them ended after a grace
  // (false when some remain).
  virtual bool uidBusy(uid_t uid) = 0;
  virtual void signalUid(uid_t uid, int signal) = 0;
  virtual bool endUid(uid_t uid, std::chrono::milliseconds grace) = 0;
};

class RealSystemCalls final : public SystemCalls {
 public:
  Status bindMount(const std::string& source, const std::string& target) override;
  Status detach(const std::string& target, bool noFollow) override;
  bool mountedOn(const std::string& target) override;
  Status signal(pid_t pid, int signal) override;
  Status chown(const std::string& path, uid_t uid) override;
  Result<pid_t> startWithOutput(const Command& command, const std::string& logPath,
                                const std::string& tag) override;
  Result<pid_t> spawn(const Command& command, int outputFd) override;
  Result<UniqueFd> endNotice(pid_t pid) override;
  int reap(pid_t pid) override;
  void pause(std::chrono::milliseconds duration) override;
  Result<UniqueFd> holdProcess(pid_t pid) override;
  Status signalHeld(int handle, int signal) override;
  bool awaitHeldEnd(int handle, std::chrono::milliseconds limit) override;
  bool uidBusy(uid_t uid) override;
  void signalUid(uid_t uid, int signal) override;
  bool endUid(uid_t uid, std::chrono::milliseconds grace) override;
};

}  // namespace pb
