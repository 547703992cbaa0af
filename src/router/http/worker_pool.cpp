#include "router/http/worker_pool.hpp"

#include <system_error>
#include <thread>

namespace pb::http {

WorkerPool& WorkerPool::shared() {
  // Never destroyed: idle threads may still wait on it while the process exits.
  static auto* pool = new WorkerPool(std::chrono::seconds(30), kMaxThreads);
  return *pool;
}

bool WorkerPool::run(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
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
  if (idle_ > 0) return true;  // an idle thread will get to it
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
      ++idle_;
      const bool woken = wake_.wait_for(lock, keepIdle_, [this] { return !tasks_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace pb::http
