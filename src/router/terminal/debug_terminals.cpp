#include "router/terminal/debug_terminals.hpp"

#include <chrono>
#include <thread>

#include "router/http/log_writer.hpp"
#include "router/http/socket_io.hpp"
#include "router/terminal/terminal_command.hpp"
#include "router/terminal/terminal_files.hpp"
#include "router/terminal/terminal_profile.hpp"

namespace pb {

Result<pid_t> startLogged(const Command& command, const std::string& tag) {
  auto pipe = http::startLogPipe(tag);
  if (!pipe) return std::unexpected(pipe.error());
  auto pid = spawnProcess(command, pipe->writeEnd.get());
  pipe->writeEnd.reset();
  pipe->pump.detach();
  return pid;
}

void waitForEnd(pid_t pid) { (void)waitForExit(pid); }

void awaitLoopbackPort(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (http::connectWithTimeout("127.0.0.1", static_cast<uint16_t>(port),
                                 std::chrono::milliseconds(200))) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

OpenOutcome DebugTerminals::open(const std::string& appID) {
  const auto app = deps_.registry.find(appID);
  if (!app) return {OpenOutcome::Kind::NotInstalled, {}, "app not installed"};
  if (auto running = table_->findOrReserve(appID)) {
    return {OpenOutcome::Kind::AlreadyRunning, *running, ""};
  }
  auto started = startServer(*app);
  if (!started) {
    table_->drop(appID);
    return {OpenOutcome::Kind::Failed, {}, started.error().message()};
  }
  table_->record(appID, *started);
  std::thread([wait = deps_.wait, table = table_, appID, pid = started->PID] {
    wait(pid);
    table->removeIfOwnedBy(appID, pid);
  }).detach();
  // The page is loaded right after this answer; it should find the server
  // listening rather than a 502. A server that never listens is still
  // reported as started, and the proxy answers for it.
  deps_.awaitListening(started->Port);
  return {OpenOutcome::Kind::Opened, *started, ""};
}

Result<TtydProc> DebugTerminals::startServer(const InstalledApp& app) {
  const AppLayout layout = deps_.registry.layout(app.ID);
  if (auto prepared = prepareTerminalFiles(layout, terminalEnv(app)); !prepared) {
    return std::unexpected(prepared.error().error.wrap(prepared.error().step));
  }
  const int port = ports_.next();
  if (deps_.ttydBin.empty()) return fail("start ttyd: ttyd binary not found");
  std::vector<std::string> argv = {deps_.ttydBin};
  const auto args = terminalArgs(app, port, {layout, deps_.execPath});
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = deps_.start({.argv = argv, .env = terminalEnvironment(deps_.routerEnv), .dir = "/"},
                         "ttyd:" + app.ID);
  if (!pid) return std::unexpected(pid.error().wrap("start ttyd"));
  return TtydProc{port, *pid, "/ttyd/" + app.ID + "/"};
}

bool DebugTerminals::close(const std::string& appID) {
  const auto running = table_->find(appID);
  if (!running) return false;
  (void)deps_.runner.run({.argv = {"kill", std::to_string(running->PID)}});
  table_->removeIfOwnedBy(appID, running->PID);
  return true;
}

}  // namespace pb
