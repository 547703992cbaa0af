#include "router/terminal/terminal_command.hpp"

#include <string_view>

#include "router/network/network.hpp"

namespace pb {

std::vector<std::string> terminalArgs(const InstalledApp& app, int port,
                                      const TerminalCommandPaths& paths) {
  // The host's /proc as the app itself has it: without it ps and top in the
  // shell show nothing.
  return {"--interface",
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
          "ip",
          "netns",
          "exec",
          namespaceName(app.ID),
          paths.execPath,
          "--rootfs",
          paths.layout.merged(),
          "--uid",
          std::to_string(app.UID),
          "--bind",
          paths.layout.data() + ":/data",
          "--bind",
          "/proc:/proc",
          "--",
          "/bin/sh",
          "-i"};
}

std::vector<std::string> terminalEnvironment(char** routerEnv) {
  constexpr std::string_view kReplaced[] = {"PB_PASS=", "ENV=", "HOME=", "PWD="};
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
  return env;
}

std::string execBesideProgram(const std::string& programPath) {
  const size_t slash = programPath.rfind('/');
  if (slash == std::string::npos) return "pb-exec";
  return programPath.substr(0, slash == 0 ? 1 : slash) + (slash == 0 ? "" : "/") + "pb-exec";
}

}  // namespace pb
