// SPDX-License-Identifier: Apache-2.0
// The watch loop: a child's end, a pipe's output read a bounded amount per
// turn, descriptors and timers, all on one thread; cancelled watches (their
// owner gone) run no callback, not even one already due.

#include "router/sys/watches.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/paused_child.hpp"

namespace pb {
namespace {

using std::chrono::milliseconds;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  void put(const std::string& text) const {
    ASSERT_EQ(::write(write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  UniqueFd read, write;
};

UniqueFd pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

TEST(Watches, ChildEndSeenWithTheChildLeftToReap) {
  WatchLoop loop;
  Watches watches(loop);
  const pid_t running = pbtest::pausedChild();
  const pid_t ended = pbtest::pausedChild();
  ASSERT_GT(running, 0);
  ASSERT_GT(ended, 0);
  ::kill(ended, SIGKILL);
  std::promise<pid_t> endedFirst, endedLater;
  // One that ended before it was watched is seen as well.
  auto notice = pidfd(ended);
  ASSERT_TRUE(notice);
  watches.processEnd(std::move(notice), [&] {
    EXPECT_TRUE(loop.onLoopThread());
    endedFirst.set_value(::waitpid(ended, nullptr, WNOHANG));
  });
  watches.processEnd(pidfd(running),
                     [&] { endedLater.set_value(::waitpid(running, nullptr, WNOHANG)); });
  EXPECT_EQ(endedFirst.get_future().get(), ended);
  auto later = endedLater.get_future();
  EXPECT_EQ(later.wait_for(milliseconds(50)), std::future_status::timeout);
  ::kill(running, SIGTERM);
  EXPECT_EQ(later.get(), running) << "unreaped until the callback";
}

TEST(Watches, OutputIsReadABoundedAmountPerTurnSoAFloodStarvesNoOtherWatch) {
  WatchLoop loop;
  Watches watches(loop);
  Pipe flood, quiet;
  // More in the flooding pipe than many turns take, all there at once.
  const int size = ::fcntl(flood.write.get(), F_SETPIPE_SZ, 1 << 20);
  ASSERT_GE(size, static_cast<int>(8 * Watches::kOutputTurn));
  const std::string flooded(static_cast<size_t>(size), 'x');
  flood.put(flooded);
  quiet.put("one line\n");

  std::mutex mutex;
  size_t floodRead = 0, largestChunk = 0;
  size_t floodReadWhenQuietSpoke = 0;
  std::string quietText;
  std::promise<void> floodEnded, quietEnded;
  watches.output(
      std::move(flood.read),
      [&](std::string_view chunk) {
        std::lock_guard lock(mutex);
        floodRead += chunk.size();
        largestChunk = std::max(largestChunk, chunk.size());
      },
      [&] { floodEnded.set_value(); });
  watches.output(
      std::move(quiet.read),
      [&](std::string_view chunk) {
        std::lock_guard lock(mutex);
        if (quietText.empty()) floodReadWhenQuietSpoke = floodRead;
        quietText.append(chunk);
      },
      [&] { quietEnded.set_value(); });
  flood.write.reset();
  floodEnded.get_future().get();
  quiet.put("and another\n");
  quiet.write.reset();
  quietEnded.get_future().get();

  std::lock_guard lock(mutex);
  EXPECT_EQ(floodRead, flooded.size()) << "all of it, until the writer closed";
  EXPECT_LE(largestChunk, Watches::kOutputTurn);
  EXPECT_LT(floodReadWhenQuietSpoke, flooded.size()) << "the quiet pipe waited for the flood";
  EXPECT_EQ(quietText, "one line\nand another\n");
}

TEST(Watches, ReadableAgainEachTimeAndTimersInTheirOrder) {
  WatchLoop loop;
  Watches watches(loop);
  const UniqueFd counter(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::mutex mutex;
  std::vector<std::string> seen;
  std::promise<void> secondRead, ticks, laterTimer;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    seen.push_back(what);
  };
  std::atomic<int> reads{0};
  watches.readable(counter.get(), [&] {
    uint64_t value = 0;
    while (::read(counter.get(), &value, sizeof value) == sizeof value) {
    }
    if (++reads == 2) secondRead.set_value();
  });
  int tickCount = 0;
  watches.every(milliseconds(5), [&] {
    if (++tickCount == 3) ticks.set_value();
  });
  watches.after(milliseconds(40), [&] {
    note("40 ms");
    laterTimer.set_value();
  });
  watches.after(milliseconds(1), [&] { note("1 ms"); });

  const uint64_t one = 1;
  ASSERT_EQ(::write(counter.get(), &one, sizeof one), 8);
  // The second write only once the first was taken: each is its own readiness.
  while (reads == 0) std::this_thread::yield();
  ASSERT_EQ(::write(counter.get(), &one, sizeof one), 8);
  secondRead.get_future().get();
  ticks.get_future().get();
  laterTimer.get_future().get();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"1 ms", "40 ms"}));
}

TEST(Watches, OwnerGoneFirstRunsNoCallbackNotEvenOneAlreadyDue) {
  WatchLoop loop;
  const pid_t pid = pbtest::pausedChild();
  ASSERT_GT(pid, 0);
  Pipe output;
  const UniqueFd counter(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::atomic<bool> due{false};
  std::atomic<int> ran{0};
  {
    Watches watches(loop);
    auto count = [&] {
      if (due) ++ran;
    };
    watches.processEnd(pidfd(pid), count);
    watches.output(
        std::move(output.read), [&](std::string_view) { count(); }, count);
    watches.readable(counter.get(), count);
    watches.every(milliseconds(1), count);
    watches.after(milliseconds(10), count);
    loop.runOnLoop([] {});  // all of them are watching now
    // A callback of the owner's holds the loop while everything above
    // becomes due; the owner's cancel comes next in the loop's queue, before
    // all the loop finds due once it is let go.
    std::promise<void> entered, release;
    watches.after(milliseconds(0), [&] {
      entered.set_value();
      release.get_future().wait();
    });
    entered.get_future().wait();
    due = true;
    ::kill(pid, SIGKILL);
    output.put("due\n");
    const uint64_t one = 1;
    ASSERT_EQ(::write(counter.get(), &one, sizeof one), 8);
    std::this_thread::sleep_for(milliseconds(15));  // the timers are due as well
    boost::asio::post(loop.context(), [&] { watches.cancel(); });
    release.set_value();
    // The owner goes from another thread: it waits for what the loop runs.
  }
  output.write.reset();
  // Whatever the loop had queued has run by now.
  loop.runOnLoop([] {});
  loop.runOnLoop([] {});
  EXPECT_EQ(ran, 0);
  ::waitpid(pid, nullptr, 0);
}

TEST(Watches, ACallbackMayCancelItsOwnWatches) {
  WatchLoop loop;
  Watches watches(loop);
  std::atomic<int> ticks{0};
  std::promise<void> cancelled;
  watches.every(milliseconds(1), [&] {
    ++ticks;
    watches.cancel();
    cancelled.set_value();
  });
  cancelled.get_future().get();
  watches.after(milliseconds(0), [&] { ++ticks; });
  loop.runOnLoop([] {});
  loop.runOnLoop([] {});
  EXPECT_EQ(ticks, 1) << "nothing after the cancel, not even watches asked for later";
}

}  // namespace
}  // namespace pb
