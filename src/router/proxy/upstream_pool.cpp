// SPDX-License-Identifier: Apache-2.0
#include "router/proxy/upstream_pool.hpp"

#include <poll.h>

#include <vector>

namespace pb::proxy {

namespace {

// An idle HTTP connection has nothing to say: readable means the peer
// closed it or sent bytes that belong to no request.
bool quiet(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

UniqueFd UpstreamPool::take(const UpstreamKey& key) {
  for (;;) {
    UniqueFd fd;
    {
      const std::lock_guard lock(mutex_);
      dropExpired(Clock::now());
      const auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return {};
      fd = std::move(it->second.back().fd);
      it->second.pop_back();
      if (it->second.empty()) idle_.erase(it);
      --total_;
    }
    if (quiet(fd.get())) return fd;
  }
}

void UpstreamPool::keep(const UpstreamKey& key, UniqueFd fd) {
  const std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  dropExpired(now);
  if (const auto it = idle_.find(key); it != idle_.end() && it->second.size() >= limits_.perKey) {
    it->second.pop_front();
    --total_;
  }
  if (total_ >= limits_.total) dropOldest();
  idle_[key].push_back({std::move(fd), now});
  ++total_;
}

void UpstreamPool::dropOwner(std::string_view owner) {
  std::vector<Idle> closing;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->first.owner != owner) {
        ++it;
        continue;
      }
      for (auto& idle : it->second) closing.push_back(std::move(idle));
      total_ -= it->second.size();
      it = idle_.erase(it);
    }
  }
}

size_t UpstreamPool::idleCount() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

void UpstreamPool::dropExpired(Clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    while (!list.empty() && now - list.front().since >= limits_.idle) {
      list.pop_front();
      --total_;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

void UpstreamPool::dropOldest() {
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->second.empty()) continue;
    if (oldest == idle_.end() || it->second.front().since < oldest->second.front().since) {
      oldest = it;
    }
  }
  if (oldest == idle_.end()) return;
  oldest->second.pop_front();
  --total_;
}

}  // namespace pb::proxy
