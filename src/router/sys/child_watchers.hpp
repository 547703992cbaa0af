// SPDX-License-Identifier: Apache-2.0
#pragma once
// Threads that each wait for one child to end. They belong to their owner:
// when it goes, every thread still waiting is woken and all are joined, so
// no callback ever runs on an owner that is gone.

#include <sys/types.h>

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "router/sys/system_calls.hpp"

namespace pb {

class ChildWatchers {
 public:
  explicit ChildWatchers(SystemCalls& sys) : sys_(sys) {}
  ~ChildWatchers();
  ChildWatchers(const ChildWatchers&) = delete;
  ChildWatchers& operator=(const ChildWatchers&) = delete;

  // Runs `onEnded` on a thread of its own once the child has ended; the
  // child is left unreaped for `onEnded` to reap. Never run when this is
  // destroyed first.
  Status watch(pid_t pid, std::function<void()> onEnded);

 private:
  struct Watcher {
    std::thread thread;
    bool finished = false;
  };
  // Joins the threads whose child has been dealt with, so that a router
  // that starts apps for months keeps no thread per start.
  void joinFinished();

  SystemCalls& sys_;
  std::mutex mutex_;
  // Turns readable once, when this is destroyed; opened with the first watch.
  UniqueFd wake_;
  std::list<Watcher> watchers_;
};

}  // namespace pb
