// SPDX-License-Identifier: Apache-2.0
// A watcher runs its callback on the watch loop once its child has ended,
// with the child left to reap; its owner going away cancels the watches
// still open and runs none.

#include "router/sys/child_watchers.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "support/paused_child.hpp"

namespace pb {
namespace {

TEST(ChildWatchers, CallbackRunsOnceTheChildHasEndedStillUnreaped) {
  RealSystemCalls sys;
  ChildWatchers watchers(sys);
  const pid_t pid = pbtest::pausedChild();
  ASSERT_GT(pid, 0);
  std::promise<int> reaped;
  ASSERT_TRUE(watchers.watch(pid, [&] {
    int status = 0;
    reaped.set_value(::waitpid(pid, &status, WNOHANG) == pid ? status : -1);
  }));
  auto result = reaped.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int status = result.get();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(ChildWatchers, AChildAlreadyReapedIsTakenAsEnded) {
  RealSystemCalls sys;
  WatchLoop loop;
  ChildWatchers watchers(sys, loop);
  const pid_t pid = pbtest::pausedChild();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  std::promise<void> ended;
  ASSERT_TRUE(watchers.watch(pid, [&] { ended.set_value(); }));
  ended.get_future().get();
}

TEST(ChildWatchers, OwnerGoneFirstWakesTheWaitAndRunsNoCallback) {
  RealSystemCalls sys;
  const pid_t pid = pbtest::pausedChild();
  ASSERT_GT(pid, 0);
  bool ran = false;
  {
    ChildWatchers watchers(sys);
    ASSERT_TRUE(watchers.watch(pid, [&] { ran = true; }));
  }
  EXPECT_FALSE(ran);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace pb
