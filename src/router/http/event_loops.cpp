// SPDX-License-Identifier: Apache-2.0
#include "router/http/event_loops.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "router/http/memory_return.hpp"

namespace pb::http {

namespace {
thread_local bool tOnLoopThread = false;
}  // namespace

struct EventLoops::Loop {
  boost::asio::io_context context{1};
  // Without this guard run() would return as soon as a loop had no work, and its thread would end.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning =
      boost::asio::make_work_guard(context);
  // The thread running the loop; only that thread replaces it.
  std::thread thread;
};

size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

EventLoops& EventLoops::shared() {
  // Never destroyed: connections may still be let go on a loop while the
  // process exits.
  static auto* loops = new EventLoops(std::min(usableCores(), kMostLoops));
  return *loops;
}

void EventLoops::run(Loop& loop) {
  tOnLoopThread = true;
  // splice() to a client that is gone raises SIGPIPE, whose default ends the
  // process; a loop thread holds it back for good (it stays pending; what
  // a loop thread starts gets a clean mask).
  sigset_t pipe;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    try {
      loop.context.run();
    } catch (const std::exception& e) {
      // A bug in one completion costs that connection, never the loop.
      PB_LOG("http: event loop: {}", e.what());
      continue;
    }
    // Only a renewal stops a loop: the work guard keeps it from running dry.
    loop.context.restart();
    auto previous = std::make_shared<std::thread>(std::move(loop.thread));
    try {
      // The successor waits for this thread to end, and so takes over its
      // heap instead of starting one of its own.
      loop.thread = std::thread([&loop, previous] {
        previous->join();
        run(loop);
      });
      return;
    } catch (const std::system_error& e) {
      loop.thread = std::move(*previous);
      PB_LOG("http: event loop: renewing its thread: {}", e.what());
    }
  }
}

std::unique_ptr<EventLoops::Loop> EventLoops::startLoop() {
  auto loop = std::make_unique<Loop>();
  loop->thread = std::thread([&loop = *loop] { run(loop); });
  return loop;
}

void EventLoops::renewThreads() {
  // The accepting loop keeps its thread: what it allocates stays for good (a
  // record of every socket it opens), packed in a heap apart, which a
  // successor taking another thread's heap would scatter among short-lived
  // blocks.
  for (auto& loop : loops_) {
    boost::asio::post(loop->context, [&loop = *loop] { loop.context.stop(); });
  }
}

EventLoops::EventLoops(size_t count) : accepting_(startLoop()) {
  for (size_t i = 0; i < count; ++i) loops_.push_back(startLoop());
  returnFreeMemoryFrom(loops_.front()->context, [this] { renewThreads(); });
}

boost::asio::io_context& EventLoops::next() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

boost::asio::io_context& EventLoops::accepting() { return accepting_->context; }

bool EventLoops::onLoopThread() { return tOnLoopThread; }

}  // namespace pb::http
