// SPDX-License-Identifier: Apache-2.0
// Signals through a held process reach it while it lives and nothing once it
// has ended, whoever has its pid by then.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "router/sys/system_calls.hpp"
#include "support/paused_child.hpp"

namespace pb {
namespace {

TEST(HeldProcess, EndsOnItsSignalAndIsNeverSignalledOnceReaped) {
  RealSystemCalls sys;
  const pid_t pid = pbtest::pausedChild();
  ASSERT_GT(pid, 0);
  auto held = sys.holdProcess(pid);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(sys.signalHeld(held->get(), 0));
  EXPECT_FALSE(sys.awaitHeldEnd(held->get(), std::chrono::milliseconds(20)));

  ASSERT_TRUE(sys.signalHeld(held->get(), SIGTERM));
  EXPECT_TRUE(sys.awaitHeldEnd(held->get(), std::chrono::seconds(10)));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Reaped: its pid may go to another process, the handle reaches none.
  EXPECT_FALSE(sys.signalHeld(held->get(), SIGKILL));
}

TEST(HeldProcess, APidWithNoProcessCannotBeHeld) {
  RealSystemCalls sys;
  EXPECT_FALSE(sys.holdProcess(5'000'001));
}

}  // namespace
}  // namespace pb
