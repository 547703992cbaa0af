// SPDX-License-Identifier: Apache-2.0
#include "router/proxy/upstream_pool.hpp"

#include <sys/socket.h>

#include <boost/asio/query.hpp>
#include <cerrno>

namespace pb::proxy {

namespace asio = boost::asio;

namespace {

// An idle HTTP connection has nothing to say: readable means the peer
// closed it (or reset it) or sent bytes that belong to no request.
bool quiet(UpstreamPool::Socket& socket) {
  char byte;
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

const asio::execution_context* loopOf(UpstreamPool::Socket& socket) {
  return &asio::query(socket.get_executor(), asio::execution::context);
}

}  // namespace

std::optional<UpstreamPool::Socket> UpstreamPool::take(const UpstreamKey& key,
                                                       asio::execution_context& loop) {
  std::deque<Idle> closing;
  const Slots::key_type where{key, &loop};
  for (;;) {
    std::optional<Socket> socket;
    {
      const std::lock_guard lock(mutex_);
      dropExpired(Clock::now(), closing);
      const auto it = idle_.find(where);
      if (it == idle_.end()) return std::nullopt;
      socket.emplace(std::move(it->second.back().socket));
      it->second.pop_back();
      if (it->second.empty()) idle_.erase(it);
      --total_;
    }
    if (quiet(*socket)) return socket;
  }
}

void UpstreamPool::keep(const UpstreamKey& key, Socket socket) {
  std::deque<Idle> closing;
  const Slots::key_type where{key, loopOf(socket)};
  const std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  dropExpired(now, closing);
  // The bound of a key holds over all loops.
  const auto first = idle_.lower_bound({key, nullptr});
  auto last = first;
  size_t ofKey = 0;
  for (; last != idle_.end() && last->first.first == key; ++last) ofKey += last->second.size();
  if (ofKey >= limits_.perKey) dropOldest(first, last, closing);
  if (total_ >= limits_.total) dropOldest(idle_.begin(), idle_.end(), closing);
  idle_[where].push_back({std::move(socket), now});
  ++total_;
}

void UpstreamPool::dropOwner(std::string_view owner) {
  std::deque<Idle> closing;
  const std::lock_guard lock(mutex_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (it->first.first.owner != owner) {
      ++it;
      continue;
    }
    for (auto& idle : it->second) closing.push_back(std::move(idle));
    total_ -= it->second.size();
    it = idle_.erase(it);
  }
}

size_t UpstreamPool::idleCount() const {
  const std::lock_guard lock(mutex_);
  return total_;
}

void UpstreamPool::dropExpired(Clock::time_point now, std::deque<Idle>& closing) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    while (!list.empty() && now - list.front().since >= limits_.idle) {
      closing.push_back(std::move(list.front()));
      list.pop_front();
      --total_;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

void UpstreamPool::dropOldest(Slots::iterator first, Slots::iterator last,
                              std::deque<Idle>& closing) {
  auto oldest = last;
  for (auto it = first; it != last; ++it) {
    if (oldest == last || it->second.front().since < oldest->second.front().since) oldest = it;
  }
  if (oldest == last) return;
  closing.push_back(std::move(oldest->second.front()));
  oldest->second.pop_front();
  if (oldest->second.empty()) idle_.erase(oldest);
  --total_;
}

}  // namespace pb::proxy
