// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runs lines of commands in an app's debug terminal, as an operator would
// type them in the browser: the terminal's WebSocket behind the router's
// /ttyd/<app>/ path, with the panel's credentials.

#include <chrono>
#include <string>
#include <vector>

#include "cli/connection.hpp"
#include "common/error.hpp"

namespace pb::cli {

struct TerminalRun {
  std::string transcript;  // what the terminal showed
  bool completed = false;  // every line ran before the deadline
};

// Connects to the terminal at `path` (as /api/debug-open answered it, e.g.
// "/ttyd/app/") on the router at 127.0.0.1:PORT, types each line, and waits
// until the shell has run them all or the deadline passes.
Result<TerminalRun> runTerminalScript(const Connection& connection, int port,
                                      const std::string& path,
                                      const std::vector<std::string>& lines,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace pb::cli
