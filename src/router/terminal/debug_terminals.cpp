// SPDX-License-Identifier: Apache-2.0
#include "router/terminal/debug_terminals.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/secret.hpp"
#include "router/apps/sandbox.hpp"
#include "router/terminal/terminal_command.hpp"
#include "router/terminal/terminal_files.hpp"
#include "router/terminal/terminal_profile.hpp"

namespace pb {

namespace {

constexpr int kPortAttempts = 3;

}  // namespace

std::function<void(pid_t, std::function<void()>)> watchReapedEnd(ChildWatchers& watchers) {
  return [&watchers](pid_t pid, std::function<void()> onEnded) {
    const Status watched = watchers.watch(pid, [pid, onEnded = std::move(onEnded)] {
      (void)waitForExit(pid);
      onEnded();
    });
    if (!watched)
      PB_LOG("[pb] terminal server: {}: its end will not be noticed", watched.error().message());
  };
}

OpenOutcome DebugTerminals::open(const std::string& appID, const std::string& login) {
  const auto app = deps_.registry.find(appID);
  if (!app) return {OpenOutcome::Kind::NotInstalled, {}, "app not installed"};
  // The shell lives in the app's sandbox: its root and network namespace
  // exist only while the app runs. A server started without them would
  // only show its shell failing.
  if (app->State != kStateRunning) {
    return {OpenOutcome::Kind::NotRunning, {}, "the app is not running: start it first"};
  }
  if (auto running = table_->findOrReserve(appID)) {
    return {OpenOutcome::Kind::AlreadyRunning, *running, ""};
  }
  auto started = startServer(*app);
  if (!started) {
    table_->drop(appID);
    return {OpenOutcome::Kind::Failed, {}, started.error().message()};
  }
  started->Login = login;
  table_->record(appID, *started);
  deps_.watchEnd(started->PID, [table = table_, appID, pid = started->PID] {
    table->removeIfOwnedBy(appID, pid);
  });
  return {OpenOutcome::Kind::Opened, *started, ""};
}

Result<TtydProc> DebugTerminals::startServer(const InstalledApp& app) {
  const AppLayout layout = deps_.registry.layout(app.ID);
  // The shell binds the app's /dev, which only a start of the app made so far.
  prepareAppDevices(layout, static_cast<uid_t>(app.UID));
  if (auto prepared = prepareTerminalFiles(layout, terminalEnv(app)); !prepared) {
    return std::unexpected(prepared.error().error.wrap(prepared.error().step));
  }
  if (deps_.ttydBin.empty()) {
    (void)ports_.next();  // an open that gets this far uses up a port
    return fail("start ttyd: ttyd binary not found");
  }
  auto token = randomToken();
  if (!token) return std::unexpected(token.error().wrap("start ttyd"));
  const Command base{.env = terminalEnvironment(deps_.routerEnv, *token), .dir = "/"};
  const std::string cgroup = deps_.shellCgroup ? deps_.shellCgroup(app) : "";
  for (int attempt = 1;; ++attempt) {
    const auto port = nextFreePort();
    if (!port) return std::unexpected(port.error().wrap("start ttyd"));
    Command command = base;
    command.argv = {deps_.ttydBin};
    if (deps_.detachTimeout) {
      const double seconds = static_cast<double>(deps_.detachTimeout->count()) / 1000;
      command.argv.insert(command.argv.end(), {"--detach-timeout", fmt::format("{}", seconds)});
    }
    const auto args = terminalArgs(app, *port, {layout, deps_.execPath, cgroup});
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    auto pid = deps_.launch(command, "ttyd:" + app.ID, *port);
    if (pid) {
      return TtydProc{*port, *pid, std::string(kTerminalPathPrefix) + app.ID + "/", "", *token};
    }
    // Something took the port between the look and the server's own bind:
    // the next one is tried, a few times. Any other failure is the answer.
    if (attempt == kPortAttempts || deps_.portFree(*port)) {
      return std::unexpected(pid.error().wrap("start ttyd"));
    }
  }
}

Result<int> DebugTerminals::nextFreePort() {
  for (;;) {
    const int port = ports_.next();
    // The counter only moves on, so once it is past the last TCP port each later open fails here
    // too.
    if (port > 65535) return fail("no free port left on 127.0.0.1");
    if (deps_.portFree(port)) return port;
  }
}

bool DebugTerminals::close(const std::string& appID) {
  const auto running = table_->find(appID);
  if (!running) return false;
  (void)deps_.runner.run({.argv = {"kill", std::to_string(running->PID)}});
  table_->removeIfOwnedBy(appID, running->PID);
  if (deps_.closed) deps_.closed(appID);
  return true;
}

}  // namespace pb
