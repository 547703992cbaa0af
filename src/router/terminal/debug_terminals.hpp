// SPDX-License-Identifier: Apache-2.0
#pragma once
// Opening and closing an app's debug terminal: the files it needs, its
// server process, and the table that the proxy reads.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/process_runner.hpp"
#include "router/apps/registry.hpp"
#include "router/sys/child_watchers.hpp"
#include "router/terminal/terminal_table.hpp"

namespace pb {

struct DebugTerminalDeps {
  Registry& registry;
  ProcessRunner& runner;  // runs `kill` on close
  std::string ttydBin;    // empty: no terminal server was found
  std::string execPath;   // pb-exec, as the terminal's shell is started
  char** routerEnv;
  // How long a terminal's shell is kept for a browser that comes back;
  // unset: the server's own default.
  std::optional<std::chrono::milliseconds> detachTimeout;
  // Starts the server with its output going to the process log under TAG and
  // returns once it listens on the loopback PORT; a server that ends first
  // is an error with its own text (launchTerminalServer).
  std::function<Result<pid_t>(const Command&, const std::string& tag, int port)> launch;
  // Calls ONENDED once the server has ended and has been reaped (on the
  // watch loop: watchReapedEnd).
  std::function<void(pid_t, std::function<void()> onEnded)> watchEnd;
  // Whether nothing holds the loopback port (loopbackPortFree).
  std::function<bool(int port)> portFree;
  // Before a server starts: the cgroup its shells enter ("" or unset: none);
  // and after it was closed.
  std::function<std::string(const InstalledApp&)> shellCgroup = {};
  std::function<void(const std::string& appID)> closed = {};
};

// The real `watchEnd`, on WATCHERS.
std::function<void(pid_t, std::function<void()>)> watchReapedEnd(ChildWatchers& watchers);

struct OpenOutcome {
  enum class Kind { Opened, AlreadyRunning, NotInstalled, NotRunning, Failed };
  Kind kind;
  TtydProc proc;        // Opened, AlreadyRunning
  std::string message;  // all but Opened and AlreadyRunning: the whole error text
};

class DebugTerminals {
 public:
  explicit DebugTerminals(DebugTerminalDeps deps) : deps_(std::move(deps)) {}

  // LOGIN, the panel user asking, is the one the terminal is shown to.
  OpenOutcome open(const std::string& appID, const std::string& login);
  // False when the app has no terminal.
  bool close(const std::string& appID);
  std::optional<TtydProc> find(const std::string& appID) { return table_->find(appID); }

 private:
  Result<TtydProc> startServer(const InstalledApp& app);
  // The next port from the counter that nothing holds: a port taken by
  // something else is passed over, never reused.
  Result<int> nextFreePort();

  DebugTerminalDeps deps_;
  // Shared with the watches of the servers' ends, which may outlive this.
  std::shared_ptr<TerminalTable> table_ = std::make_shared<TerminalTable>();
  PortCounter ports_;
};

}  // namespace pb
