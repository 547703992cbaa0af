#pragma once
// Threads for requests that may block: those with a body, and those their
// handler hands off the event loop. Such a request may block for minutes (an
// install, a proxied download), so there is no fixed size: a task that finds
// no idle thread gets a new one, and threads left idle for a while end. The
// number of threads therefore follows the long work under way, which the
// server bounds through its connection budget.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pb::http {

class WorkerPool {
 public:
  // The pool every server shares; it lives until the process ends.
  static WorkerPool& shared();

  // Runs TASK on an idle thread or a new one; false when no thread could be started.
  bool run(std::function<void()> task);

 private:
  explicit WorkerPool(std::chrono::seconds keepIdle) : keepIdle_(keepIdle) {}
  void work();

  const std::chrono::seconds keepIdle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
};

}  // namespace pb::http
