// SPDX-License-Identifier: Apache-2.0
#pragma once
// The plugin blocklist: app names that may be neither installed nor started.
// Fetched at start and every six hours; the last good list stays in force
// while the server cannot be reached. Never stored on disk.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "router/sys/watches.hpp"

namespace pb {

inline constexpr const char* kDefaultBlocklistURL =
    "https://appmarket.proofbed.invalid/blockname.json";
inline constexpr const char* kBlockedReason = "插件名在 Proofbed 黑名单中";

struct BlocklistData {
  std::string Comment;
  std::string Format;
  std::string Updated;
  std::vector<std::string> Blocked;
};

// GET with a 10-second limit for the whole exchange; a status other than 200 is "EOF".
Result<BlocklistData> fetchBlocklist(const std::string& url);

class Blocklist {
 public:
  // Empties the set for the life of the process (debug switch).
  void disable();
  // Replaces the set by the trimmed, lower-cased, non-empty entries.
  void replace(const std::vector<std::string>& names);
  bool isAppNameBlocked(const std::string& name) const;
  // Fails with "应用 '<id>' 在 Proofbed 黑名单中" when the app may not start.
  Status admitStart(const std::string& appID) const;
  size_t size() const;

  // One refresh now, then one every six hours, each on a thread of its own
  // for as long as it takes; the watch loop keeps the time in between.
  void startWatcher(std::string url);
  void refresh(const std::string& url);
  // Returns once the first refresh has ended, whichever way (bounded by the
  // fetch's time limit): the boot start of apps must see the list.
  void waitFirstRefresh();

 private:
  // A refresh on a thread of its own.
  void refreshAside(const std::string& url);

  mutable std::shared_mutex mutex_;
  std::set<std::string> names_;
  bool disabled_ = false;
  std::mutex refreshedMutex_;
  std::condition_variable refreshedChanged_;
  bool refreshed_ = false;
  // Last, so it goes first: its timer uses everything above.
  Watches watches_;
};

}  // namespace pb
