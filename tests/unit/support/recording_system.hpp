// SPDX-License-Identifier: Apache-2.0
#pragma once
// One journal, in order, of every privileged step the app lifecycle takes:
// the programs it runs ("run umount -f /a/merged") and its system calls
// ("bind /proc /a/merged/proc"). Programs answer from FakeProcessRunner
// rules; what a `mount` program mounted counts as mounted until a `umount`
// program unmounts it. Children are never started: each gets a made-up pid above the
// kernel's limit, so no real process is ever looked at or signalled, and it
// never ends, so a launcher stays this process's own for the whole test.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/process_runner.hpp"
#include "router/sys/system_calls.hpp"
#include "support/fake_process_runner.hpp"

namespace pbtest {

class RecordingSystem final : public pb::ProcessRunner, public pb::SystemCalls {
 public:
  // Above any pid_max the kernel accepts (2^22).
  static constexpr pid_t kFirstPid = 5'000'001;

  // Programs whose arguments start with `prefix` answer `outcome`.
  void on(std::vector<std::string> prefix, pb::Outcome outcome) {
    runner_.on(std::move(prefix), std::move(outcome));
  }
  // Programs whose standard input holds `line` answer `outcome`.
  void onInputLine(std::string line, pb::Outcome outcome) {
    runner_.onInputLine(std::move(line), std::move(outcome));
  }
  // The next start of a child fails with `error`.
  void failNextStart(std::string error) {
    std::lock_guard lock(mutex_);
    startError_ = std::move(error);
  }
  // Signal 0 reports these pids as existing.
  void setAlive(pid_t pid) {
    std::lock_guard lock(mutex_);
    alive_.insert(pid);
  }
  // `target` counts as mounted until a `umount` program unmounts it.
  void setMounted(std::string target) {
    std::lock_guard lock(mutex_);
    mounted_.insert(std::move(target));
  }
  // The pid given to the latest child; 0 before the first.
  pid_t lastPid() const {
    std::lock_guard lock(mutex_);
    return nextPid_ == kFirstPid ? 0 : nextPid_ - 1;
  }
  // Every program run, with its standard input after a line feed.
  std::vector<std::string> programs() const { return runner_.commandLines(); }
  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  void clearJournal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
  }

  pb::Outcome run(const pb::Command& command) override {
    note("run " + pb::joinArgv(command.argv));
    pb::Outcome outcome = runner_.run(command);
    const auto& argv = command.argv;
    if (argv.size() > 1 && outcome.status) {
      std::lock_guard lock(mutex_);
      if (argv.front() == "mount") mounted_.insert(argv.back());
      if (argv.front() == "umount") mounted_.erase(argv.back());
    }
    return outcome;
  }
  pb::Status bindMount(const std::string& source, const std::string& target) override {
    note("bind " + source + " " + target);
    return {};
  }
  pb::Status detach(const std::string& target, bool noFollow) override {
    note((noFollow ? "detach-nofollow " : "detach ") + target);
    return {};
  }
  bool mountedOn(const std::string& target) override {
    std::lock_guard lock(mutex_);
    return mounted_.contains(target);
  }
  pb::Status signal(pid_t pid, int signal) override {
    note("signal " + std::to_string(pid) + " " + (signal == 0 ? "0" : sigabbrev_np(signal)));
    std::lock_guard lock(mutex_);
    if (signal == 0 && !alive_.contains(pid)) return pb::fail("no such process");
    return {};
  }
  pb::Status chown(const std::string& path, uid_t uid) override {
    note("chown " + path + " " + std::to_string(uid));
    return {};
  }
  pb::Result<pid_t> startWithOutput(const pb::Command& command, const std::string& logPath,
                                    const std::string&) override {
    return started("start " + pb::joinArgv(command.argv) + " > " + logPath);
  }
  pb::Result<pid_t> spawn(const pb::Command& command, int) override {
    return started("spawn " + pb::joinArgv(command.argv));
  }
  // No child ends: its notice never turns readable.
  pb::Result<pb::UniqueFd> endNotice(pid_t) override {
    return pb::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  }
  int reap(pid_t) override {
    while (true) ::pause();
  }
  void pause(std::chrono::milliseconds duration) override {
    note("pause " + std::to_string(duration.count()) + "ms");
  }
  // A held made-up launcher never ends, like every child here.
  pb::Result<pb::UniqueFd> holdProcess(pid_t pid) override {
    note("hold " + std::to_string(pid));
    pb::UniqueFd handle(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::lock_guard lock(mutex_);
    held_[handle.get()] = pid;
    return handle;
  }
  pb::Status signalHeld(int handle, int signal) override {
    note("signal-held " + heldPid(handle) + " " + (signal == 0 ? "0" : sigabbrev_np(signal)));
    return {};
  }
  bool awaitHeldEnd(int handle, std::chrono::milliseconds limit) override {
    note("await-end " + heldPid(handle) + " " + std::to_string(limit.count()) + "ms");
    return false;
  }
  // No made-up app ever leaves a process behind; nothing real is signalled.
  bool uidBusy(uid_t) override { return false; }
  void signalUid(uid_t uid, int signal) override {
    note("signal-uid " + std::to_string(uid) + " " + sigabbrev_np(signal));
  }
  bool endUid(uid_t uid, std::chrono::milliseconds) override {
    note("end-uid " + std::to_string(uid));
    return true;
  }

 private:
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(entry));
  }
  std::string heldPid(int handle) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(handle);
    return found == held_.end() ? "?" : std::to_string(found->second);
  }
  pb::Result<pid_t> started(std::string entry) {
    note(std::move(entry));
    std::lock_guard lock(mutex_);
    if (!startError_.empty()) return pb::fail(std::exchange(startError_, ""));
    return nextPid_++;
  }

  pb::FakeProcessRunner runner_;
  mutable std::mutex mutex_;
  std::vector<std::string> journal_;
  std::set<pid_t> alive_;
  std::set<std::string> mounted_;
  std::map<int, pid_t> held_;  // by handle
  std::string startError_;
  pid_t nextPid_ = kFirstPid;
};

}  // namespace pbtest
