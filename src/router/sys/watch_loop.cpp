// SPDX-License-Identifier: Apache-2.0
#include "router/sys/watch_loop.hpp"

#include <boost/asio/post.hpp>
#include <future>

#include "common/log.hpp"

namespace pb {

WatchLoop::WatchLoop() : thread_([this] { run(); }) {}

WatchLoop::~WatchLoop() {
  keepRunning_.reset();
  context_.stop();
  thread_.join();
}

WatchLoop& WatchLoop::shared() {
  // Never destroyed: owners that outlive main's locals (statics, detached
  // work) may still cancel their watches while the process exits.
  static auto* loop = new WatchLoop();
  return *loop;
}

void WatchLoop::run() {
  for (;;) {
    try {
      context_.run();
      return;
    } catch (const std::exception& e) {
      // A bug in one callback costs that watch, never the loop.
      PB_LOG("[pb] watch loop: {}", e.what());
    }
  }
}

void WatchLoop::runOnLoop(const std::function<void()>& fn) {
  if (onLoopThread()) {
    fn();
    return;
  }
  std::promise<void> done;
  boost::asio::post(context_, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

}  // namespace pb
