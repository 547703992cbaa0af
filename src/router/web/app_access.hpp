// SPDX-License-Identifier: Apache-2.0
#pragma once
// Who may use the app listeners. App pages live on origins of their own
// (other ports), so the browser's panel login is never sent along with their
// requests. A logged-in panel hands a browser over with a one-use ticket for
// one port; the ticket opens a session valid on that port only, named by a
// random cookie that pages cannot read (HttpOnly). Cookies do not tell ports
// apart, so a page of one port can send or plant a cookie under the name of
// another's: a session is therefore bound to its port here, whatever cookie
// carries it. Both live only in this process: a restart logs every browser
// out of the app origins, and the panel hands it over again.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace pb {

// Cookies and Set-Cookie fields whose names begin so are the router's: no
// app is sent them, and no app may set them.
inline constexpr std::string_view kRouterCookiePrefix = "pb_";
// "pb_web_<port>": the session cookie of that listener.
std::string sessionCookieName(int port);

struct AppAccessLimits {
  std::chrono::seconds ticketLifetime{60};
  std::chrono::seconds sessionIdle{std::chrono::hours(1)};
  // Beyond these the oldest entry makes room: a flood of logins costs
  // memory up to here and no further.
  size_t maxTickets = 1024;
  size_t maxSessions = 1024;
};

class AppAccess {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit AppAccess(AppAccessLimits limits = {}, Clock clock = std::chrono::steady_clock::now)
      : limits_(limits), clock_(std::move(clock)) {}

  // A ticket that leads to that target on that port; fails when the target
  // is not a path of this host (see isLocalTarget).
  Result<std::string> mintTicket(int port, std::string target);
  // The ticket's target when it is known, not expired and for this port. A
  // ticket works once: it is gone after this call whatever the outcome.
  std::optional<std::string> redeemTicket(std::string_view ticket, int port);

  Result<std::string> openSession(int port);
  // True for a session of this port used within the idle time; using it
  // restarts that time.
  bool useSession(std::string_view token, int port);

  // The port no longer serves the app these were made for: its sessions and
  // tickets end, so whichever app it serves next starts with none.
  void revokePort(int port);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Ticket {
    int port = 0;
    std::string target;
    TimePoint expires;
  };
  struct Session {
    int port = 0;
    TimePoint lastUse;
  };

  AppAccessLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Ticket> tickets_;
  std::unordered_map<std::string, Session> sessions_;  // by token
};

}  // namespace pb
