// SPDX-License-Identifier: Apache-2.0
#include "router/http/login_throttle.hpp"

#include <algorithm>
#include <thread>

namespace pb::http {

namespace {
// Records are pruned once there are this many, dropping those quiet for an hour.
constexpr size_t kPruneAbove = 4096;
constexpr auto kForgetAfter = std::chrono::hours(1);
}  // namespace

LoginThrottle::LoginThrottle()
    : LoginThrottle(
          Rules{}, [] { return Clock::now(); },
          [](Clock::duration d) { std::this_thread::sleep_for(d); }) {}

LoginThrottle::LoginThrottle(Rules rules, Now now, Sleep sleep)
    : rules_(rules), now_(std::move(now)), sleep_(std::move(sleep)) {}

LoginThrottle::Clock::duration LoginThrottle::delayAfter(int failures) const {
  if (failures < rules_.freeFailures) return {};
  auto delay = rules_.firstDelay;
  // With the default rules the 3rd failure gives 500 ms, the 4th 1 s and the 8th 16 s; the 9th
  // reaches 32 s and is cut to 30 s. Doubling stops at the cap, so a huge failure count cannot
  // overflow the duration.
  for (int i = rules_.freeFailures; i < failures && delay < rules_.maxDelay; ++i) delay *= 2;
  return std::min(delay, rules_.maxDelay);
}

// The pointer leads into records_ and holds only while the lock does, since succeeded and the
// pruning in failed erase entries.
LoginThrottle::Record* LoginThrottle::throttled(const std::string& address) {
  const auto it = records_.find(address);
  if (it == records_.end() || it->second.failures < rules_.freeFailures) return nullptr;
  return &it->second;
}

void LoginThrottle::takeTurn(Record& record, Clock::time_point turn) {
  // Taken now, so an attempt sent alongside this one waits for the next turn.
  record.nextTurn = turn + delayAfter(record.failures);
}

LoginThrottle::Turn LoginThrottle::tryTurn(const std::string& address) {
  std::lock_guard lock(mutex_);
  Record* record = throttled(address);
  if (!record) return Turn::Now;
  const auto now = now_();
  if (record->nextTurn - now > rules_.maxDelay) return Turn::Refused;
  if (record->nextTurn > now) return Turn::Later;
  takeTurn(*record, now);
  return Turn::Now;
}

bool LoginThrottle::awaitTurn(const std::string& address) {
  Clock::duration wait{};
  {
    std::lock_guard lock(mutex_);
    Record* record = throttled(address);
    if (!record) return true;
    const auto now = now_();
    // Parallel attempts line up here: with three failures and a turn due in 500 ms, the first
    // books that turn and moves nextTurn to 1 s, which the second then gets.
    const auto turn = std::max(now, record->nextTurn);
    if (turn - now > rules_.maxDelay) return false;
    takeTurn(*record, turn);
    wait = turn - now;
  }
  // Sleeping happens after the lock is released, so other addresses are not held up; the turn is
  // already booked.
  if (wait > Clock::duration::zero()) sleep_(wait);
  return true;
}

void LoginThrottle::failed(const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (records_.size() >= kPruneAbove) forgetOldRecords(now);
  auto& record = records_[address];
  ++record.failures;
  // The later time wins, because attempts still waiting may have booked turns beyond this delay,
  // and moving nextTurn back would let newcomers overtake them.
  record.nextTurn = std::max(record.nextTurn, now + delayAfter(record.failures));
}

void LoginThrottle::succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  records_.erase(address);
}

void LoginThrottle::forgetOldRecords(Clock::time_point now) {
  std::erase_if(records_,
                [&](const auto& entry) { return entry.second.nextTurn + kForgetAfter < now; });
}

}  // namespace pb::http
