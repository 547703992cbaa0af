// SPDX-License-Identifier: Apache-2.0
#pragma once
// The running debug terminals (one per app) and the counter their ports come
// from. Each has its own lock; neither is held across starting a process or
// proxying.

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_wire.hpp"

namespace pb {

// Where the browser finds every terminal: this prefix, the app id, "/".
inline constexpr std::string_view kTerminalPathPrefix = "/ttyd/";

// One terminal server, serialised as {"port":…,"pid":…,"path":…}.
struct TtydProc {
  int Port = 0;
  pid_t PID = 0;
  std::string Path;  // "/ttyd/<id>/"
  // The panel user who opened it, the only one it is shown to; not part of
  // the record's JSON.
  std::string Login;
  // The secret the server admits, made for this server alone: the proxy
  // adds it to every request, and nothing else on the host knows it. Never
  // logged nor answered.
  std::string Token;
};

json::Ordered toJson(const TtydProc& proc);

class TerminalTable {
 public:
  // Either the terminal already running for the app, or nothing, in which
  // case the caller holds the app's reservation and must record() or drop()
  // it. An open that finds another open under way waits for its outcome, so
  // two opens of one app never start two servers.
  std::optional<TtydProc> findOrReserve(const std::string& appID);
  void record(const std::string& appID, const TtydProc& proc);
  void drop(const std::string& appID);

  // Reservations in progress count as not running.
  std::optional<TtydProc> find(const std::string& appID);
  // Removes the app's entry only while it still belongs to that process: a
  // server that ends after a newer one took its place leaves the newer one.
  void removeIfOwnedBy(const std::string& appID, pid_t pid);

 private:
  struct Entry {
    bool reserved = true;
    TtydProc proc;
  };
  std::mutex mutex_;
  std::condition_variable settled_;
  std::map<std::string, Entry> entries_;
};

// Ports from 8101 up, one per open that gets as far as starting a server,
// never handed out twice in one run.
class PortCounter {
 public:
  int next();

 private:
  std::mutex mutex_;
  int next_ = 8101;
};

}  // namespace pb
