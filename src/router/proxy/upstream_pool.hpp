// SPDX-License-Identifier: Apache-2.0
#pragma once
// Idle connections to upstream servers, kept for later requests. A
// connection goes back only to the owner and the address it was made for,
// so no owner (one run of one app, say) ever gets another's connection, even
// when an address passes from one to the other. Each is kept as the socket
// it was, still registered with its event loop, and handed out only on that
// loop: taking one costs no registration and no change of mode. One that
// became readable while idle (its peer closed it, or sent bytes nobody asked
// for) or stayed idle too long is closed instead of handed out.
//
// A pool holds sockets of the loops it is given: those loops must outlive
// it (the shared event loops never end).

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  using Socket = boost::asio::ip::tcp::socket;

  explicit UpstreamPool(UpstreamPoolLimits limits = {}) : limits_(limits) {}

  // The most recently kept live connection of KEY on LOOP; none when there
  // is none. Called on LOOP's thread, which the socket then belongs to.
  std::optional<Socket> take(const UpstreamKey& key, boost::asio::execution_context& loop);
  // Keeps SOCKET (with nothing pending on it) for KEY on the loop it is
  // registered with; past a limit the connection idle longest goes.
  void keep(const UpstreamKey& key, Socket socket);
  // Closes every idle connection of OWNER.
  void dropOwner(std::string_view owner);
  size_t idleCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    Socket socket;
    Clock::time_point since;
  };
  // The connections of one key kept on one loop, newest last; never empty.
  // Those of a key sit together, whatever their loops.
  using Slots =
      std::map<std::pair<UpstreamKey, const boost::asio::execution_context*>, std::deque<Idle>>;

  // All under the lock; what they drop goes to CLOSING, to be closed
  // outside it.
  void dropExpired(Clock::time_point now, std::deque<Idle>& closing);
  // Drops the connection idle longest in [FIRST, LAST), if any.
  void dropOldest(Slots::iterator first, Slots::iterator last, std::deque<Idle>& closing);

  const UpstreamPoolLimits limits_;
  mutable std::mutex mutex_;
  Slots idle_;
  size_t total_ = 0;
};

}  // namespace pb::proxy
