// SPDX-License-Identifier: Apache-2.0
#include "router/terminal/terminal_command.hpp"

#include <string_view>

#include "common/exec_trace_record.hpp"
#include "router/apps/sandbox.hpp"
#include "router/network/network.hpp"
#include "term/auth_token.hpp"

namespace pb {

ExecInvocation terminalShellInvocation(const InstalledApp& app, const TerminalCommandPaths& paths) {
  return {.netns = namespaceName(app.ID),
          .program = paths.execPath,
          .rootfs = paths.layout.merged(),
          .uid = app.UID,
          // The app's own: without /proc, ps and top show nothing; without
          // /dev, no `> /dev/null` works.
          .binds = sandboxBinds(paths.layout),
          // What the operator types is traced like the app's own execs, and
          // told apart from them, so the report never holds it against the app.
          .trace = paths.layout.execTrace(kTraceSourceTerminal),
          .traceSource = std::string(kTraceSourceTerminal),
          // So the connections typed there are told apart from the app's too.
          .cgroup = paths.cgroup,
          .argv = {"/bin/sh", "-i"}};
}

std::vector<std::string> terminalArgs(const InstalledApp& app, int port,
                                      const TerminalCommandPaths& paths) {
  // Words before "ip" are read by the server and those from it on are the shell's command, so a
  // new server option has to go before it. isTerminalServerOf recognises a leftover server by its
  // --base-path and --rootfs values; a change to either must be made there too.
  std::vector<std::string> args = {"--interface",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port),
                                   "--base-path",
                                   "/ttyd/" + app.ID,
                                   "--auth-header",
                                   "X-Proofbed-Auth",
                                   "--writable",
                                   "--max-clients",
                                   "2",
                                   "ip"};
  const auto shell = ipNetnsExecArguments(terminalShellInvocation(app, paths));
  args.insert(args.end(), shell.begin(), shell.end());
  return args;
}

std::vector<std::string> terminalEnvironment(char** routerEnv, std::string_view token) {
  const std::string tokenEntry = std::string(term::kAuthTokenVariable) + "=";
  const std::string_view kReplaced[] = {"PB_PASS=", "ENV=", "HOME=", "PWD=", tokenEntry};
  std::vector<std::string> env;
  for (char** e = routerEnv; e && *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto prefix : kReplaced) replaced = replaced || entry.starts_with(prefix);
    if (!replaced) env.emplace_back(entry);
  }
  env.push_back("ENV=/tmp/.proofbed-profile");
  env.push_back("HOME=/");
  env.push_back("PWD=/");
  env.push_back(tokenEntry + std::string(token));
  return env;
}

}  // namespace pb
