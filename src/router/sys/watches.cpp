// SPDX-License-Identifier: Apache-2.0
#include "router/sys/watches.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "common/log.hpp"

namespace pb {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using boost::system::error_code;

// What the callbacks of the asio operations capture: never a watch itself,
// which cancel() may have destroyed by the time they run, only this and the
// watch's number.
struct Watches::Shared {
  explicit Shared(WatchLoop& l) : loop(l) {}

  struct Watch {
    virtual ~Watch() = default;
  };

  // Everything below on the loop's thread alone.
  template <class T>
  T* find(uint64_t id) {
    if (!live) return nullptr;
    const auto found = watches.find(id);
    return found == watches.end() ? nullptr : static_cast<T*>(found->second.get());
  }
  template <class T>
  T& add(uint64_t& id, std::unique_ptr<T> watch) {
    id = nextId++;
    T& added = *watch;
    watches.emplace(id, std::move(watch));
    return added;
  }
  // One buffer for every pipe of these watches: a pipe's turn reads and
  // hands on its chunk before the next turn starts.
  char* outputBuffer() {
    if (!buffer) buffer = std::make_unique<char[]>(kOutputTurn);
    return buffer.get();
  }

  WatchLoop& loop;
  bool live = true;
  uint64_t nextId = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Watch>> watches;
  std::unique_ptr<char[]> buffer;
};

namespace {

using Shared = Watches::Shared;

struct ProcessEnd : Shared::Watch {
  explicit ProcessEnd(Descriptor d, std::function<void()> fn)
      : handle(std::move(d)), onEnded(std::move(fn)) {}
  Descriptor handle;
  std::function<void()> onEnded;
};

struct Output : Shared::Watch {
  Output(Descriptor d, Watches::Chunk chunk, std::function<void()> end)
      : pipe(std::move(d)),
        onChunk(std::make_shared<Watches::Chunk>(std::move(chunk))),
        onEnd(std::move(end)) {}
  Descriptor pipe;
  // Shared with a call under way, which may cancel the watch.
  std::shared_ptr<Watches::Chunk> onChunk;
  std::function<void()> onEnd;
};

struct Readable : Shared::Watch {
  Readable(Descriptor d, std::function<void()> fn)
      : handle(std::move(d)), onReadable(std::make_shared<std::function<void()>>(std::move(fn))) {}
  // The descriptor stays open: it is the caller's.
  ~Readable() override {
    error_code ignored;
    handle.cancel(ignored);
    (void)handle.release();
  }
  Descriptor handle;
  std::shared_ptr<std::function<void()>> onReadable;
};

struct Timer : Shared::Watch {
  Timer(asio::io_context& context, std::chrono::milliseconds p, std::function<void()> fn)
      : timer(context), period(p), onTime(std::make_shared<std::function<void()>>(std::move(fn))) {}
  asio::steady_timer timer;
  std::chrono::milliseconds period;
  std::shared_ptr<std::function<void()>> onTime;
};

// FN(shared) on the loop, unless the watches are cancelled by then.
template <class Fn>
void onLoop(const std::shared_ptr<Shared>& shared, Fn fn) {
  asio::post(shared->loop.context(), [shared, fn = std::move(fn)]() mutable {
    if (shared->live) fn(*shared);
  });
}

std::optional<Descriptor> descriptorFor(Shared& shared, int fd, std::string_view what) {
  Descriptor descriptor(shared.loop.context());
  error_code ec;
  descriptor.assign(fd, ec);
  if (ec) {
    PB_LOG("[pb] watch loop: cannot watch {} (descriptor {}): {}", what, fd, ec.message());
    return std::nullopt;
  }
  return descriptor;
}

void awaitEnd(const std::shared_ptr<Shared>& shared, uint64_t id) {
  shared->find<ProcessEnd>(id)->handle.async_wait(Descriptor::wait_read, [shared, id](error_code) {
    // Any answer but a cancel (which dropped the watch) is the end: a handle
    // that cannot be waited on has no process to wait for.
    auto* watch = shared->find<ProcessEnd>(id);
    if (watch == nullptr) return;
    auto onEnded = std::move(watch->onEnded);
    shared->watches.erase(id);
    onEnded();
  });
}

void readOutput(const std::shared_ptr<Shared>& shared, uint64_t id) {
  auto* watch = shared->find<Output>(id);
  if (watch == nullptr) return;
  char* buffer = shared->outputBuffer();
  const ssize_t n = ::read(watch->pipe.native_handle(), buffer, Watches::kOutputTurn);
  if (n > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) {
      const auto onChunk = watch->onChunk;
      (*onChunk)(std::string_view(buffer, static_cast<size_t>(n)));
    }
    // What more there is comes in a later turn, after every other watch
    // that is ready has had one.
    asio::post(shared->loop.context(), [shared, id] { readOutput(shared, id); });
    return;
  }
  if (n < 0 && errno == EAGAIN) {
    // Only once the pipe is empty: the loop hears of a descriptor turning
    // readable, not of one that stays so.
    watch->pipe.async_wait(Descriptor::wait_read,
                           [shared, id](error_code) { readOutput(shared, id); });
    return;
  }
  auto onEnd = std::move(watch->onEnd);
  shared->watches.erase(id);
  if (onEnd) onEnd();
}

void waitReadable(const std::shared_ptr<Shared>& shared, uint64_t id) {
  shared->find<Readable>(id)->handle.async_wait(Descriptor::wait_read, [shared, id](error_code ec) {
    auto* watch = shared->find<Readable>(id);
    if (watch == nullptr) return;
    if (ec) {
      PB_LOG("[pb] watch loop: descriptor {}: {}", watch->handle.native_handle(), ec.message());
      shared->watches.erase(id);
      return;
    }
    const auto onReadable = watch->onReadable;
    (*onReadable)();
    if (shared->find<Readable>(id) != nullptr) waitReadable(shared, id);
  });
}

void waitForTime(const std::shared_ptr<Shared>& shared, uint64_t id, bool repeat) {
  auto* timer = shared->find<Timer>(id);
  timer->timer.expires_after(timer->period);
  timer->timer.async_wait([shared, id, repeat](error_code) {
    auto* watch = shared->find<Timer>(id);
    if (watch == nullptr) return;
    const auto onTime = watch->onTime;
    if (!repeat) shared->watches.erase(id);
    (*onTime)();
    if (repeat && shared->find<Timer>(id) != nullptr) waitForTime(shared, id, true);
  });
}

void addTimer(const std::shared_ptr<Shared>& shared, std::chrono::milliseconds period,
              std::function<void()> fn, bool repeat) {
  onLoop(shared, [shared, period, fn = std::move(fn), repeat](Shared& s) mutable {
    uint64_t id = 0;
    s.add(id, std::make_unique<Timer>(s.loop.context(), period, std::move(fn)));
    waitForTime(shared, id, repeat);
  });
}

}  // namespace

Watches::Watches(WatchLoop& loop) : shared_(std::make_shared<Shared>(loop)) {}

Watches& Watches::unowned() {
  // Never destroyed, like the loop it uses.
  static auto* watches = new Watches(WatchLoop::shared());
  return *watches;
}

void Watches::processEnd(UniqueFd pidfd, std::function<void()> onEnded) {
  onLoop(shared_, [shared = shared_, pidfd = std::move(pidfd),
                   onEnded = std::move(onEnded)](Shared& s) mutable {
    auto handle = descriptorFor(s, pidfd.get(), "a process's end");
    if (!handle) return;
    (void)pidfd.release();
    uint64_t id = 0;
    s.add(id, std::make_unique<ProcessEnd>(std::move(*handle), std::move(onEnded)));
    awaitEnd(shared, id);
  });
}

void Watches::output(UniqueFd pipe, Chunk onChunk, std::function<void()> onEnd) {
  ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
  onLoop(shared_, [shared = shared_, pipe = std::move(pipe), onChunk = std::move(onChunk),
                   onEnd = std::move(onEnd)](Shared& s) mutable {
    auto handle = descriptorFor(s, pipe.get(), "an output");
    if (!handle) return;
    (void)pipe.release();
    uint64_t id = 0;
    s.add(id, std::make_unique<Output>(std::move(*handle), std::move(onChunk), std::move(onEnd)));
    readOutput(shared, id);
  });
}

void Watches::readable(int fd, std::function<void()> onReadable) {
  onLoop(shared_, [shared = shared_, fd, onReadable = std::move(onReadable)](Shared& s) mutable {
    auto handle = descriptorFor(s, fd, "a descriptor");
    if (!handle) return;
    uint64_t id = 0;
    s.add(id, std::make_unique<Readable>(std::move(*handle), std::move(onReadable)));
    waitReadable(shared, id);
  });
}

void Watches::every(std::chrono::milliseconds period, std::function<void()> onTick) {
  addTimer(shared_, period, std::move(onTick), true);
}

void Watches::after(std::chrono::milliseconds delay, std::function<void()> then) {
  addTimer(shared_, delay, std::move(then), false);
}

void Watches::cancel() {
  Shared& shared = *shared_;
  shared.loop.runOnLoop([&shared] {
    shared.live = false;
    // Closing a descriptor or a timer here leaves its operation to end as
    // cancelled, which then finds no watch.
    shared.watches.clear();
  });
}

}  // namespace pb
