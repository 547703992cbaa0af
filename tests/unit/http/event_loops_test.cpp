// SPDX-License-Identifier: Apache-2.0
#include "router/http/event_loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace pb::http {
namespace {

using namespace std::chrono_literals;

// Checks that the shared event loops survive a renewal of their threads. Each loop is asked,
// through a posted handler, which thread runs it; after the renewal the same loops must answer
// from other threads that still count as loop threads. A timer armed in between shows that pending
// work stays with the loop and not with the thread.
struct Turn {
  std::thread::id thread;
  bool onLoopThread = false;
};

// Where LOOP runs what is posted to it now; fails the test after a deadline.
Turn turnOn(boost::asio::io_context& loop) {
  // Shared with the posted handler because that handler can still run after the deadline has
  // passed and this function has returned.
  auto turn = std::make_shared<std::promise<Turn>>();
  auto got = turn->get_future();
  boost::asio::post(loop, [turn] {
    turn->set_value({std::this_thread::get_id(), EventLoops::onLoopThread()});
  });
  if (got.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the loop ran nothing for 5 s";
    return {};
  }
  return got.get();
}

TEST(EventLoops, RenewedLoopsKeepWhatTheyWaitForAndRunOnNewThreads) {
  auto& loops = EventLoops::shared();
  std::vector<boost::asio::io_context*> each;
  std::vector<std::thread::id> before;
  for (size_t i = 0; i < loops.size(); ++i) {
    each.push_back(&loops.next());
    before.push_back(turnOn(*each.back()).thread);
  }

  // A timer armed before the renewal fires after it.
  auto timer = std::make_shared<boost::asio::steady_timer>(*each.front(), 100ms);
  auto fired = std::make_shared<std::promise<boost::system::error_code>>();
  // The handler holds its own timer, as destroying the timer would cancel the wait.
  timer->async_wait([fired, timer](const boost::system::error_code& ec) { fired->set_value(ec); });

  loops.renewThreads();
  for (size_t i = 0; i < each.size(); ++i) {
    const Turn after = turnOn(*each[i]);
    EXPECT_NE(after.thread, before[i]) << "loop " << i;
    EXPECT_TRUE(after.onLoopThread) << "loop " << i;
  }
  auto firedResult = fired->get_future();
  ASSERT_EQ(firedResult.wait_for(5s), std::future_status::ready);
  // An error here would mean that the wait was cancelled instead of running out.
  EXPECT_FALSE(firedResult.get());

  // And they can be renewed again.
  loops.renewThreads();
  EXPECT_TRUE(turnOn(*each.front()).onLoopThread);
}

}  // namespace
}  // namespace pb::http
