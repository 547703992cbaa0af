// SPDX-License-Identifier: Apache-2.0
#include "router/http/worker_pool.hpp"

#include <system_error>
#include <thread>

namespace pb::http {

WorkerPool& WorkerPool::shared() {
  // Never destroyed: idle threads may still wait on it while the process exits.
  static auto* pool = new WorkerPool(kKeepIdle, kMaxThreads, kMaxWaiting);
  return *pool;
}

bool WorkerPool::run(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  // Threads not running a task (idle, or just started) take the first ones.
  const size_t free = threads_ - busy_;
  if (tasks_.size() <= free) {
    wake_.notify_one();
    return true;
  }
  if (threads_ < maxThreads_) {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
      return true;
    } catch (const std::system_error&) {
    }
  }
  // The rest wait their turn, up to a bound.
  if (threads_ > 0 && tasks_.size() - free <= maxWaiting_) return true;
  tasks_.pop_back();
  return false;
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      const bool woken = wake_.wait_for(lock, keepIdle_, [this] { return !tasks_.empty(); });
      if (!woken) {
        --threads_;
        return;
      }
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    --busy_;
  }
}

}  // namespace pb::http
