// SPDX-License-Identifier: Apache-2.0
#pragma once
// A child process that waits for a signal and does nothing else: a process
// to hold, signal and watch end.

#include <signal.h>
#include <unistd.h>

namespace pbtest {

inline pid_t pausedChild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

}  // namespace pbtest
