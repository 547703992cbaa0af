// SPDX-License-Identifier: Apache-2.0
#pragma once
// The ends of an owner's children, heard on the watch loop. They belong to
// their owner: when it goes, the watches still open are cancelled, so no
// callback ever runs on an owner that is gone.

#include <sys/types.h>

#include <functional>

#include "common/error.hpp"
#include "router/sys/system_calls.hpp"
#include "router/sys/watches.hpp"

namespace pb {

class ChildWatchers {
 public:
  explicit ChildWatchers(SystemCalls& sys, WatchLoop& loop = WatchLoop::shared())
      : sys_(sys), watches_(loop) {}

  // Runs `onEnded` on the watch loop once the child has ended; the child is
  // left unreaped for `onEnded` to reap (which then does not block). Never
  // run when this is destroyed first. `onEnded` shares the loop with every
  // other watch: it must be short and never block.
  Status watch(pid_t pid, std::function<void()> onEnded);

 private:
  SystemCalls& sys_;
  Watches watches_;
};

}  // namespace pb
