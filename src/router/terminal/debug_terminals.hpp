#pragma once
// Opening and closing an app's debug terminal: the files it needs, its
// server process, and the table that the proxy reads.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "common/process_runner.hpp"
#include "router/apps/registry.hpp"
#include "router/terminal/terminal_table.hpp"

namespace pb {

struct DebugTerminalDeps {
  Registry& registry;
  ProcessRunner& runner;  // runs `kill` on close
  std::string ttydBin;    // empty: no terminal server was found
  std::string execPath;   // pb-exec, as the terminal's shell is started
  char** routerEnv;
  // Starts the server with its output going to the process log under TAG.
  std::function<Result<pid_t>(const Command&, const std::string& tag)> start;
  // Blocks until the process has ended.
  std::function<void(pid_t)> wait;
  // Blocks until something accepts connections on the loopback port, or a
  // few seconds have passed.
  std::function<void(int port)> awaitListening;
};

// The real `start` (CMD without waiting, its output logged under TAG),
// `wait` and `awaitListening`.
Result<pid_t> startLogged(const Command& command, const std::string& tag);
void waitForEnd(pid_t pid);
void awaitLoopbackPort(int port);

struct OpenOutcome {
  enum class Kind { Opened, AlreadyRunning, NotInstalled, Failed };
  Kind kind;
  TtydProc proc;        // Opened, AlreadyRunning
  std::string message;  // Failed: the whole error text
};

class DebugTerminals {
 public:
  explicit DebugTerminals(DebugTerminalDeps deps) : deps_(std::move(deps)) {}

  OpenOutcome open(const std::string& appID);
  // False when the app has no terminal.
  bool close(const std::string& appID);
  std::optional<TtydProc> find(const std::string& appID) { return table_->find(appID); }

 private:
  Result<TtydProc> startServer(const InstalledApp& app);

  DebugTerminalDeps deps_;
  // Shared with the waiter threads, which may outlive this object.
  std::shared_ptr<TerminalTable> table_ = std::make_shared<TerminalTable>();
  PortCounter ports_;
};

}  // namespace pb
