// SPDX-License-Identifier: Apache-2.0
#include "term/child_reaper.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>

namespace pb::term {

ChildReaper::ChildReaper(boost::asio::io_context& ioc) : signals_(ioc, SIGCHLD) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  wait();
}

void ChildReaper::watch(pid_t pid, OnExit onExit) { watched_[pid] = std::move(onExit); }

void ChildReaper::wait() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    reap();
    wait();
  });
}

void ChildReaper::reap() {
  // Several exits can merge into one SIGCHLD, so this goes on until waitpid has nothing more to
  // report.
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    const auto it = watched_.find(pid);
    if (it == watched_.end()) continue;  // an orphan handed to us
    OnExit onExit = std::move(it->second);
    // Erased before the call, so the callback may itself change the map.
    watched_.erase(it);
    onExit(status);
  }
  if (watched_.empty() && onIdle_) onIdle_();
}

}  // namespace pb::term
