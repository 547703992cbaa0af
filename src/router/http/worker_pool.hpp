// SPDX-License-Identifier: Apache-2.0
#pragma once
// Threads for requests that may block: those their handler hands off the
// event loop. Such a request may block for minutes (an install, an export),
// so a task that finds no idle thread gets a new one, up to a bound; beyond
// it the task waits its turn in a queue, itself bounded, and beyond that it
// is refused (the server answers 503) rather than a thread started for every
// client that asks. Threads left idle for a while end, so the number of
// threads follows the long work under way.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pb::http {

class WorkerPool {
 public:
  // Enough for long work of many apps at once; requests that need no
  // blocking never come here.
  static constexpr size_t kMaxThreads = 64;
  // A burst of short requests waits rather than being refused.
  static constexpr size_t kMaxWaiting = 1024;
  // Long enough for the requests of a burst to find the threads the first
  // ones started, short enough that an install or a start leaves none
  // behind for long.
  static constexpr std::chrono::seconds kKeepIdle{3};

  WorkerPool(std::chrono::milliseconds keepIdle, size_t maxThreads, size_t maxWaiting)
      : keepIdle_(keepIdle), maxThreads_(maxThreads), maxWaiting_(maxWaiting) {}
  // Threads are detached: a pool must outlive every thread it started (the
  // shared one lives until the process ends).
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool every server shares; it lives until the process ends.
  static WorkerPool& shared();

  // Runs TASK on an idle thread or a new one, or queues it; false when every
  // thread is busy, no more may (or can) be started and the queue is full.
  bool run(std::function<void()> task);
  size_t threads() const;

 private:
  void work();

  const std::chrono::milliseconds keepIdle_;
  const size_t maxThreads_;
  const size_t maxWaiting_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t busy_ = 0;  // threads running a task
};

}  // namespace pb::http
