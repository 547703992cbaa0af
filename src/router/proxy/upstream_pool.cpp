// SPDX-License-Identifier: Apache-2.0
#include "router/proxy/upstream_pool.hpp"

#include <sys/socket.h>

#include <boost/asio/query.hpp>
#include <cerrno>
#include <tuple>

namespace pb::proxy {

namespace asio = boost::asio;

namespace {

// An idle HTTP connection has nothing to say: readable means the peer
// closed it (or reset it) or sent bytes that belong to no request.
bool quiet(UpstreamPool::Socket& socket) {
  char byte;
  for (;;) {
    // Peeking leaves the byte in place and never blocks. A result of 0 means the peer closed, 1
    // means unasked bytes, and only "would block" counts as quiet.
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
  // Declared ahead of any lock, so the sockets collected here are closed after the mutex is
  // released.
  Closing closing;
  const auto now = Clock::now();
  // Must come before the part's mutex is taken, because the sweep locks every part in turn and the
  // mutex is not recursive.
  sweep(now, closing);
  Part& part = partOf(loop);
  const Slots::key_type where{key, &loop};
  for (;;) {
    std::optional<Socket> socket;
    {
      const std::lock_guard lock(part.mutex);
      const auto it = part.idle.find(where);
      if (it == part.idle.end() || it->second.empty()) return std::nullopt;
      auto& list = it->second;
      // Newest last: when it is too old, so are all the others.
      if (expired(list.back(), now)) {
        for (auto& idle : list) closing.push_back(std::move(idle));
        part.total -= list.size();
        list.clear();
        return std::nullopt;
      }
      socket.emplace(std::move(list.back().socket));
      list.pop_back();
      --part.total;
    }
    // Tested outside the lock. A socket that fails is closed as it leaves scope, and the loop
    // tries the next newest.
    if (quiet(*socket)) return socket;
  }
}

void UpstreamPool::keep(const UpstreamKey& key, Socket socket) {
  Closing closing;
  const auto now = Clock::now();
  sweep(now, closing);
  const auto* loop = loopOf(socket);
  Part& part = partOf(*loop);
  const std::lock_guard lock(part.mutex);
  // The null loop pointer makes the search begin at the key's first slot, whichever loop that
  // belongs to.
  const auto first = part.idle.lower_bound({key, nullptr});
  auto last = first;
  auto slot = part.idle.end();
  size_t ofKey = 0;
  for (; last != part.idle.end() && last->first.first == key; ++last) {
    // Loops sharing a part share the key's bound too, so their slots are added up.
    ofKey += last->second.size();
    if (last->first.second == loop) slot = last;
  }
  // With the default bounds, a key holding 8 of the part's 32 loses its oldest here. That leaves
  // 31, so the next check drops nothing more. No slot is erased, so the iterators stay valid.
  if (ofKey >= limits_.perKey) dropOldest(part, first, last, closing);
  if (part.total >= limits_.total) dropOldest(part, part.idle.begin(), part.idle.end(), closing);
  if (slot == part.idle.end())
    slot = part.idle.emplace_hint(last, std::piecewise_construct, std::forward_as_tuple(key, loop),
                                  std::forward_as_tuple());
  // Appending keeps each list sorted by age, which lets the sweep and dropOldest look only at the
  // front.
  slot->second.push_back({std::move(socket), now});
  ++part.total;
}

void UpstreamPool::dropOwner(std::string_view owner) {
  Closing closing;
  const size_t used = partsUsed_.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    Part& part = parts_[i];
    const std::lock_guard lock(part.mutex);
    for (auto it = part.idle.begin(); it != part.idle.end();) {
      if (it->first.first.owner != owner) {
        ++it;
        continue;
      }
      for (auto& idle : it->second) closing.push_back(std::move(idle));
      // The size has to be subtracted before the erase destroys the list.
      part.total -= it->second.size();
      it = part.idle.erase(it);
    }
  }
}

size_t UpstreamPool::idleCount() const {
  size_t count = 0;
  const size_t used = partsUsed_.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    // Parts are locked one after another, so the sum may not match any single moment. Expired
    // connections not yet swept are counted as well.
    const std::lock_guard lock(parts_[i].mutex);
    count += parts_[i].total;
  }
  return count;
}

UpstreamPool::Part& UpstreamPool::partOf(const asio::execution_context& loop) {
  const size_t seen = partsUsed_.load(std::memory_order_acquire);
  // This needs no lock, because a part's loop is set once, before the count that reveals it grows,
  // and parts are never removed.
  for (size_t i = 0; i < seen; ++i) {
    if (parts_[i].loop.load(std::memory_order_relaxed) == &loop) return parts_[i];
  }
  const std::lock_guard lock(partsMutex_);
  const size_t used = partsUsed_.load(std::memory_order_relaxed);
  // Another thread may have added parts since the first look, so only those from seen onwards are
  // checked.
  for (size_t i = seen; i < used; ++i) {
    if (parts_[i].loop.load(std::memory_order_relaxed) == &loop) return parts_[i];
  }
  // A 17th loop gets the 16th part. Slots carry the loop in their key, so sockets of sharing loops
  // are not mixed up.
  if (used == parts_.size()) return parts_.back();
  parts_[used].loop.store(&loop, std::memory_order_relaxed);
  // The release store pairs with the acquire loads elsewhere, so whoever sees the new count also
  // sees the loop pointer.
  partsUsed_.store(used + 1, std::memory_order_release);
  return parts_[used];
}

void UpstreamPool::sweep(Clock::time_point now, Closing& closing) {
  auto due = nextSweep_.load(std::memory_order_relaxed);
  if (now.time_since_epoch().count() < due) return;
  const auto next = (now + std::chrono::seconds(1)).time_since_epoch().count();
  // When several threads find the sweep due, the one whose exchange succeeds does it and the
  // others go on.
  if (!nextSweep_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
  const size_t used = partsUsed_.load(std::memory_order_acquire);
  for (size_t i = 0; i < used; ++i) {
    Part& part = parts_[i];
    const std::lock_guard lock(part.mutex);
    for (auto it = part.idle.begin(); it != part.idle.end();) {
      auto& list = it->second;
      // With a 20-second limit, a connection idle for exactly 20 seconds goes and one idle for 19
      // stops the scan, as all behind it are newer.
      while (!list.empty() && expired(list.front(), now)) {
        closing.push_back(std::move(list.front()));
        list.pop_front();
        --part.total;
      }
      it = list.empty() ? part.idle.erase(it) : std::next(it);
    }
  }
}

void UpstreamPool::dropOldest(Part& part, Slots::iterator first, Slots::iterator last,
                              Closing& closing) {
  // The end iterator doubles as "none found", which covers a range whose lists are all empty. The
  // caller must hold the part's mutex.
  auto oldest = last;
  for (auto it = first; it != last; ++it) {
    if (it->second.empty()) continue;
    if (oldest == last || it->second.front().since < oldest->second.front().since) oldest = it;
  }
  if (oldest == last) return;
  closing.push_back(std::move(oldest->second.front()));
  oldest->second.pop_front();
  --part.total;
}

}  // namespace pb::proxy
