// SPDX-License-Identifier: Apache-2.0
#include "router/web/app_access.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/go_text.hpp"
#include "router/web/app_origin.hpp"

namespace pb {

namespace {

// Drops what `expired` says is stale, then the oldest entries until one more fits.
template <typename Map, typename Expired, typename Age>
void makeRoom(Map& map, size_t max, Expired expired, Age age) {
  // Stale entries go first, so a live one is not evicted while dead ones take up room.
  std::erase_if(map, [&](const auto& entry) { return expired(entry.second); });
  // Stops one below the limit, so the caller's insertion ends on it: 1024 entries become 1023,
  // then 1024 again. The empty check keeps erase from being given the end iterator when the limit
  // is 0.
  while (!map.empty() && map.size() >= max) {
    map.erase(std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
      return age(a.second) < age(b.second);
    }));
  }
}

}  // namespace

// The name has to begin with kRouterCookiePrefix, which marks the cookies kept from apps.
std::string sessionCookieName(int port) { return fmt::format("pb_web_{}", port); }

Result<std::string> AppAccess::mintTicket(int port, std::string target) {
  if (!isLocalTarget(target))
    return failf("ticket: target {} is not a path of this host", gotext::quote(target));
  auto ticket = randomToken();
  if (!ticket) return std::unexpected(ticket.error().wrap("ticket"));
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  // All tickets get the same lifetime, so the earliest expiry belongs to the oldest ticket.
  makeRoom(
      tickets_, limits_.maxTickets, [&](const Ticket& t) { return t.expires <= now; },
      [](const Ticket& t) { return t.expires; });
  tickets_[*ticket] = Ticket{port, std::move(target), now + limits_.ticketLifetime};
  return ticket;
}

std::optional<std::string> AppAccess::redeemTicket(std::string_view ticket, int port) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto it = tickets_.find(std::string(ticket));
  if (it == tickets_.end()) return std::nullopt;
  // Taken out before the checks, so a try on the wrong port uses the ticket up too. The expiry
  // instant itself is too late: with a lifetime of 60 s, a ticket minted at second 100 is refused
  // from second 160 on.
  Ticket found = std::move(it->second);
  tickets_.erase(it);
  if (found.expires <= now || found.port != port) return std::nullopt;
  return std::move(found.target);
}

// Asks for no proof, so the caller must first have settled that the browser may use this port, as
// by redeeming a ticket for it. When full, the session unused for longest gives way.
Result<std::string> AppAccess::openSession(int port) {
  auto token = randomToken();
  if (!token) return std::unexpected(token.error().wrap("session"));
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  makeRoom(
      sessions_, limits_.maxSessions,
      [&](const Session& s) { return now - s.lastUse >= limits_.sessionIdle; },
      [](const Session& s) { return s.lastUse; });
  sessions_[*token] = Session{port, now};
  return token;
}

bool AppAccess::useSession(std::string_view token, int port) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(std::string(token));
  // Another port's session stays as it is: whoever holds it here got it
  // from a cookie planted under the wrong name.
  if (it == sessions_.end() || it->second.port != port) return false;
  // At exactly the idle time the session is over: with one hour, a use after 59 minutes starts a
  // new hour, a use after 60 ends it.
  if (now - it->second.lastUse >= limits_.sessionIdle) {
    sessions_.erase(it);
    return false;
  }
  it->second.lastUse = now;
  return true;
}

// Both maps are keyed by token, so each is searched in full. One lock covers both, so no other
// call sees the port's tickets gone but its sessions still there.
void AppAccess::revokePort(int port) {
  std::lock_guard lock(mutex_);
  std::erase_if(tickets_, [port](const auto& entry) { return entry.second.port == port; });
  std::erase_if(sessions_, [port](const auto& entry) { return entry.second.port == port; });
}

}  // namespace pb
