#pragma once
// Who may use the app listener. App pages live on an origin of their own
// (another port), so the browser's panel login is never sent along with their
// requests. A logged-in panel hands a browser over with a one-use ticket; the
// ticket opens a session there, named by a random cookie that pages cannot
// read (HttpOnly). Both live only in this process: a restart logs every
// browser out of the app origin, and the panel hands it over again.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"

namespace pb {

inline constexpr std::string_view kSessionCookie = "pb_web";
// 256 random bits as 64 hexadecimal digits.
Result<std::string> randomToken();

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

  // A ticket for that target; fails when the target is not under /web/.
  Result<std::string> mintTicket(std::string target);
  // The ticket's target when it is known and not expired. A ticket works
  // once: it is gone after this call whatever the outcome.
  std::optional<std::string> redeemTicket(std::string_view ticket);

  Result<std::string> openSession();
  // True for a session used within the idle time; using it restarts that time.
  bool useSession(std::string_view token);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Ticket {
    std::string target;
    TimePoint expires;
  };

  AppAccessLimits limits_;
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Ticket> tickets_;
  std::unordered_map<std::string, TimePoint> sessions_;  // token → last use
};

}  // namespace pb
