// SPDX-License-Identifier: Apache-2.0
#pragma once
// The threads that wait on sockets for every server of the process: one
// event loop per core up to kMostLoops, each run by a single thread, so what a
// connection does on its loop never races with itself. More loops than that
// cost more than they give: a loop with few connections sleeps after nearly
// every request, and being woken again costs more than serving one (most of
// all on a virtual machine, where a wake-up across cores leaves the guest),
// while a few loops with many connections each find the next request
// waiting. Short requests are answered right on these threads; anything that
// may block is handed to the worker pool. The listeners have a loop of their
// own, which only accepts: a new client waits for no turn of the busy
// connections, and what accepting keeps for every socket it opens (the loops'
// bookkeeping of a descriptor, reused for the next one, never freed) sits
// packed together instead of pinning the pages of connections long gone.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace pb::http {

class EventLoops {
 public:
  // The loops every server shares, started on first use; they run until the
  // process ends.
  static EventLoops& shared();

  // The loop for a new connection, taken in turn.
  boost::asio::io_context& next();
  // The loop of every listener.
  boost::asio::io_context& accepting();
  size_t size() const { return loops_.size(); }
  // True on the thread of one of the loops (where nothing may block).
  static bool onLoopThread();
  // Every connection loop goes on in a new thread, with all it waits for and
  // all that was posted to it, once its thread is done with what it runs now:
  // what the allocator caches for a thread (freed blocks kept for its next
  // requests, spread over pages that are otherwise free) goes back only when
  // the thread ends. The accepting loop keeps its thread.
  void renewThreads();

 private:
  explicit EventLoops(size_t count);

  struct Loop;
  static std::unique_ptr<Loop> startLoop();
  // Runs LOOP on this thread until the loop is renewed, then on a new one.
  static void run(Loop& loop);
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<Loop> accepting_;
  std::atomic<size_t> turn_{0};
};

inline constexpr size_t kMostLoops = 4;

// The cores this process may run on (at least one).
size_t usableCores();

}  // namespace pb::http
