#pragma once
// How a debug terminal's server is started: its command line and environment.

#include <string>
#include <vector>

#include "router/apps/app_layout.hpp"
#include "router/apps/installed_app.hpp"

namespace pb {

struct TerminalCommandPaths {
  AppLayout layout;
  std::string execPath;  // pb-exec beside the router's program
};

// The 27 arguments after the server's program: listen options, then the
// shell it runs per connection, inside the app's namespace, root and user,
// with the app's data at /data and the host's /proc, as the app has them.
std::vector<std::string> terminalArgs(const InstalledApp& app, int port,
                                      const TerminalCommandPaths& paths);

// The router's environment without PB_PASS, then ENV, HOME and PWD, each
// replacing an earlier entry of the same name.
std::vector<std::string> terminalEnvironment(char** routerEnv);

// The directory of the router's program joined with pb-exec.
std::string execBesideProgram(const std::string& programPath);

}  // namespace pb
