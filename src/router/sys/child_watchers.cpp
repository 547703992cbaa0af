// SPDX-License-Identifier: Apache-2.0
#include "router/sys/child_watchers.hpp"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace pb {

ChildWatchers::~ChildWatchers() {
  std::list<Watcher> all;
  {
    std::lock_guard lock(mutex_);
    if (wake_) {
      const uint64_t one = 1;
      while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
    all.swap(watchers_);
  }
  // Joined outside the lock: a thread takes it to say it has finished.
  for (auto& watcher : all) watcher.thread.join();
}

Status ChildWatchers::watch(pid_t pid, std::function<void()> onEnded) {
  std::lock_guard lock(mutex_);
  joinFinished();
  if (!wake_) {
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return failf("watch pid {}: eventfd: {}", pid, errnoText(errno));
    wake_.reset(fd);
  }
  Watcher& watcher = watchers_.emplace_back();
  try {
    watcher.thread = std::thread([this, pid, onEnded = std::move(onEnded), &watcher] {
      if (sys_.waitUntilEnded(pid, wake_.get())) onEnded();
      std::lock_guard finishedLock(mutex_);
      watcher.finished = true;
    });
  } catch (const std::system_error& e) {
    watchers_.pop_back();
    return failf("watch pid {}: start thread: {}", pid, e.what());
  }
  return {};
}

void ChildWatchers::joinFinished() {
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (!it->finished) {
      ++it;
      continue;
    }
    it->thread.join();
    it = watchers_.erase(it);
  }
}

}  // namespace pb
