// SPDX-License-Identifier: Apache-2.0
#pragma once
// How a debug terminal's server is started: its command line and environment.

#include <string>
#include <string_view>
#include <vector>

#include "exec/invocation.hpp"
#include "router/apps/app_layout.hpp"
#include "router/apps/installed_app.hpp"

namespace pb {

struct TerminalCommandPaths {
  AppLayout layout;
  std::string execPath;  // pb-exec beside the router's program
  // The cgroup every shell enters, which marks its connections; "" for none.
  std::string cgroup = {};
};

// The shell a terminal runs per connection: inside the app's namespace, root
// and user, with the app's data at /data, its devices at /dev and the host's
// /proc, as the app has them, and its execs in the app's exec trace as the
// terminal's.
ExecInvocation terminalShellInvocation(const InstalledApp& app, const TerminalCommandPaths& paths);

// The 33 arguments (35 with a cgroup) after the server's program: listen options, then `ip`
// with the arguments that start the shell.
std::vector<std::string> terminalArgs(const InstalledApp& app, int port,
                                      const TerminalCommandPaths& paths);

// The router's environment without PB_PASS, then ENV, HOME, PWD and the
// server's auth token, each replacing an earlier entry of the same name.
std::vector<std::string> terminalEnvironment(char** routerEnv, std::string_view token);

}  // namespace pb
