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
// Each loop's connections are kept apart, with bounds and a lock of their
// own: the loops take and keep a connection for every proxied request, and a
// lock they all shared had them waiting on each other.
//
// A pool holds sockets of the loops it is given: those loops must outlive
// it (the shared event loops never end).

#include <array>
#include <atomic>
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
#include <vector>

namespace pb::proxy {

struct UpstreamKey {
  std::string owner;
  std::string host;
  uint16_t port = 0;
  auto operator<=>(const UpstreamKey&) const = default;
};

// Bounds of what one loop keeps: a router has a few loops (four at most), so
// the whole pool keeps a few times as many.
struct UpstreamPoolLimits {
  // Enough for the connections a browser opens to one page at once, which
  // the loops share among them.
  size_t perKey = 8;
  size_t total = 32;
  // Below the idle time-out of common servers, so a kept connection is
  // rarely one the upstream is closing.
  std::chrono::milliseconds idle{std::chrono::seconds(20)};
};

class UpstreamPool {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Loops of one pool with a part of their own; further loops share the
  // last part (correct, only slower).
  static constexpr size_t kMostLoops = 16;

  explicit UpstreamPool(UpstreamPoolLimits limits = {}) : limits_(limits) {}

  // The most recently kept live connection of KEY on LOOP; none when there
  // is none. Called on LOOP's thread, which the socket then belongs to.
  std::optional<Socket> take(const UpstreamKey& key, boost::asio::execution_context& loop);
  // Keeps SOCKET (with nothing pending on it) for KEY on the loop it is
  // registered with; past a bound of that loop the connection it has kept
  // idle longest goes.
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
  // The connections of one key kept on one loop, newest last. A list that
  // runs empty stays until the next sweep, so a connection going back and
  // forth between an exchange and the pool costs no allocation.
  using Slots =
      std::map<std::pair<UpstreamKey, const boost::asio::execution_context*>, std::deque<Idle>>;
  using Closing = std::vector<Idle>;
  // What one loop keeps (and, past kMostLoops, the loops that share it).
  struct Part {
    std::atomic<const boost::asio::execution_context*> loop{nullptr};
    // Taken by its loop, and by whoever sweeps or drops an owner.
    mutable std::mutex mutex;
    Slots idle;
    size_t total = 0;
  };

  Part& partOf(const boost::asio::execution_context& loop);
  // Every part's expired connections go to CLOSING, at most once a second,
  // by whichever loop comes first.
  void sweep(Clock::time_point now, Closing& closing);
  bool expired(const Idle& idle, Clock::time_point now) const {
    return now - idle.since >= limits_.idle;
  }
  // Drops the connection idle longest in [FIRST, LAST) of PART, if any.
  static void dropOldest(Part& part, Slots::iterator first, Slots::iterator last, Closing& closing);

  const UpstreamPoolLimits limits_;
  std::array<Part, kMostLoops> parts_;
  std::mutex partsMutex_;  // for a loop's first part
  std::atomic<size_t> partsUsed_{0};
  std::atomic<Clock::rep> nextSweep_{0};
};

}  // namespace pb::proxy
