// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one thread of the router that waits for everything that is not a
// client: children ending, their output, the kernel's connection events, the
// DNS server, and the timers that go with them. A thread per child or per
// pipe would make the router's threads grow with the apps it runs; one loop
// keeps them at one however many there are.
//
// Everything run on the loop shares its one thread with every other watch of
// the process: a callback that blocks (a spawn, a wait for a child, a lock
// held across a long operation) stalls them all, so callbacks stay short and
// hand anything longer to a thread of its own.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>

namespace pb {

class WatchLoop {
 public:
  // Starts the loop's thread; the destructor stops and joins it.
  WatchLoop();
  ~WatchLoop();
  WatchLoop(const WatchLoop&) = delete;
  WatchLoop& operator=(const WatchLoop&) = delete;

  // The loop every watch of the process uses, started on first use; it runs
  // until the process ends.
  static WatchLoop& shared();

  // Only to be touched on the loop's thread, apart from posting to it.
  boost::asio::io_context& context() { return context_; }
  bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Runs FN on the loop's thread and returns once it has run (at once when
  // called there): what FN does is seen by every callback run after it.
  void runOnLoop(const std::function<void()>& fn);

 private:
  void run();

  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_ =
      boost::asio::make_work_guard(context_);
  std::thread thread_;
};

}  // namespace pb
