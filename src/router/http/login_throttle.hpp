// SPDX-License-Identifier: Apache-2.0
#pragma once
// Slows down password guessing per source address: after a few failed logins
// every further attempt from that address waits its turn, and the turns grow
// twice as long with each failure, up to a cap. Attempts sent in parallel
// queue behind each other, so they buy no speed; one that would have to wait
// longer than the cap is refused without a check. A successful login clears
// the address's record.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace pb::http {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Sleep = std::function<void(Clock::duration)>;
  using Now = std::function<Clock::time_point()>;

  struct Rules {
    int freeFailures = 3;
    Clock::duration firstDelay = std::chrono::milliseconds(500);
    Clock::duration maxDelay = std::chrono::seconds(30);
  };

  LoginThrottle();
  LoginThrottle(Rules rules, Now now, Sleep sleep);

  enum class Turn { Now, Later, Refused };
  // Takes the turn of an attempt from ADDRESS when it is due at once (Now);
  // Later leaves it untaken, for a thread that may wait (awaitTurn).
  Turn tryTurn(const std::string& address);
  // Waits until an attempt from ADDRESS may be checked; false when it is
  // to be refused unchecked.
  bool awaitTurn(const std::string& address);
  void failed(const std::string& address);
  void succeeded(const std::string& address);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point nextTurn{};
  };
  Clock::duration delayAfter(int failures) const;
  // Under the lock: the record of ADDRESS when its attempts take turns.
  Record* throttled(const std::string& address);
  // Under the lock: the turn RECORD's next attempt gets.
  void takeTurn(Record& record, Clock::time_point turn);
  void forgetOldRecords(Clock::time_point now);

  const Rules rules_;
  const Now now_;
  const Sleep sleep_;
  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

}  // namespace pb::http
