// SPDX-License-Identifier: Apache-2.0
#pragma once
// The watches of one owner on the watch loop: a child's end, a pipe's
// output, a descriptor turning readable, timers. They belong to the owner:
// cancelling them (or destroying this) returns once none of their callbacks
// runs, and none runs after, so no callback ever reaches an owner that is
// gone. An owner is therefore never destroyed while holding a lock that one
// of its callbacks takes.
//
// Every callback runs on the loop's thread (see watch_loop.hpp): it must be
// short and never block. The methods may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/unique_fd.hpp"
#include "router/sys/watch_loop.hpp"

namespace pb {

class Watches {
 public:
  using Chunk = std::function<void(std::string_view)>;
  // The most read from one pipe in one turn of the loop: an app that floods
  // its output gets a turn like every other watch, not the loop.
  static constexpr size_t kOutputTurn = 64 * 1024;

  explicit Watches(WatchLoop& loop = WatchLoop::shared());
  ~Watches() { cancel(); }
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;

  // The watches nobody owns, on the shared loop: each ends on its own (an
  // output once every holder of the pipe has closed it).
  static Watches& unowned();

  // ONENDED, once the process that PIDFD (a pidfd) is a handle on has ended;
  // the handle goes with the watch.
  void processEnd(UniqueFd pidfd, std::function<void()> onEnded);
  // ONCHUNK for what comes out of PIPE, at most kOutputTurn bytes a call,
  // until every writer has closed it; then ONEND (when given).
  void output(UniqueFd pipe, Chunk onChunk, std::function<void()> onEnd = {});
  // ONREADABLE each time FD turns readable; it reads until the descriptor
  // has nothing more (EAGAIN), or it is not called again. FD stays the
  // caller's, open until the watches are cancelled.
  void readable(int fd, std::function<void()> onReadable);
  // ONTICK every PERIOD, the first PERIOD from now.
  void every(std::chrono::milliseconds period, std::function<void()> onTick);
  // THEN once, DELAY from now.
  void after(std::chrono::milliseconds delay, std::function<void()> then);

  // Ends every watch: returns once none of their callbacks runs, and none
  // runs later; watches asked for afterwards are dropped. Called on the loop
  // (from one of these callbacks) it takes effect at once.
  void cancel();

  // What the loop's callbacks of these watches share (in the .cpp).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace pb
