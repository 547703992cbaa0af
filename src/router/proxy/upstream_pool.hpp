// SPDX-License-Identifier: Apache-2.0
#pragma once
// Idle connections to upstream servers, kept for later requests. A
// connection goes back only to the owner and the address it was made for,
// so no owner (one run of one app, say) ever gets another's connection, even
// when an address passes from one to the other. One that became readable
// while idle (its peer closed it, or sent bytes nobody asked for) or stayed
// idle too long is closed instead of handed out.

#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace pb::proxy {

struct UpstreamKey {
  std::string owner;
  std::string host;
  uint16_t port = 0;
  auto operator<=>(const UpstreamKey&) const = default;
};

struct UpstreamPoolLimits {
  // Enough for the connections a browser opens to one page at once.
  size_t perKey = 32;
  size_t total = 128;
  // Below the idle time-out of common servers, so a kept connection is
  // rarely one the upstream is closing.
  std::chrono::milliseconds idle{std::chrono::seconds(20)};
};

class UpstreamPool {
 public:
  explicit UpstreamPool(UpstreamPoolLimits limits = {}) : limits_(limits) {}

  // The most recently kept live connection of KEY; none when there is none.
  UniqueFd take(const UpstreamKey& key);
  // Keeps FD for KEY; past a limit the connection idle longest goes.
  void keep(const UpstreamKey& key, UniqueFd fd);
  // Closes every idle connection of OWNER.
  void dropOwner(std::string_view owner);
  size_t idleCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    UniqueFd fd;
    Clock::time_point since;
  };

  // Both under the lock.
  void dropExpired(Clock::time_point now);
  void dropOldest();

  const UpstreamPoolLimits limits_;
  mutable std::mutex mutex_;
  std::map<UpstreamKey, std::deque<Idle>> idle_;
  size_t total_ = 0;
};

}  // namespace pb::proxy
