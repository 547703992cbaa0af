// SPDX-License-Identifier: Apache-2.0
#include "router/terminal/terminal_table.hpp"

namespace pb {

// Keeps at most one entry per app, which goes from absent to reserved to running. findOrReserve
// makes the reservation, the caller starts the server without the lock, and record or drop settles
// it and wakes the opens waiting for it. The JSON form leaves out the login and the token.
json::Ordered toJson(const TtydProc& proc) {
  json::Ordered out;
  out["port"] = proc.Port;
  out["pid"] = proc.PID;
  out["path"] = proc.Path;
  return out;
}

std::optional<TtydProc> TerminalTable::findOrReserve(const std::string& appID) {
  std::unique_lock lock(mutex_);
  // After a drop, the first waiter to get the lock finds no entry and reserves the app itself; the
  // others see that reservation and wait on.
  settled_.wait(lock, [&] {
    const auto it = entries_.find(appID);
    return it == entries_.end() || !it->second.reserved;
  });
  if (const auto it = entries_.find(appID); it != entries_.end()) return it->second.proc;
  entries_.emplace(appID, Entry{});
  return std::nullopt;
}

void TerminalTable::record(const std::string& appID, const TtydProc& proc) {
  {
    std::lock_guard lock(mutex_);
    entries_[appID] = Entry{false, proc};
  }
  // Waiters for different apps share this condition, so waking just one could pick an open whose
  // app is still reserved.
  settled_.notify_all();
}

void TerminalTable::drop(const std::string& appID) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(appID); it != entries_.end() && it->second.reserved) {
      entries_.erase(it);
    }
  }
  settled_.notify_all();
}

std::optional<TtydProc> TerminalTable::find(const std::string& appID) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(appID);
  if (it == entries_.end() || it->second.reserved) return std::nullopt;
  return it->second.proc;
}

// Needs no wake-up, as it leaves reservations alone and opens wait for nothing else.
void TerminalTable::removeIfOwnedBy(const std::string& appID, pid_t pid) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(appID);
  if (it != entries_.end() && !it->second.reserved && it->second.proc.PID == pid)
    entries_.erase(it);
}

int PortCounter::next() {
  std::lock_guard lock(mutex_);
  return next_++;
}

}  // namespace pb
