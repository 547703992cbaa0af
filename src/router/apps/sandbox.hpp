#pragma once
// The pure parts of a sandboxed start: the capability set and the launcher
// command line, kept apart from the side effects so they can be checked exactly.

#include <string>
#include <vector>

#include "router/apps/app_layout.hpp"
#include "router/apps/installed_app.hpp"

namespace pb {

// Ten base capabilities, then those the final permissions add.
std::vector<std::string> sandboxCapabilities(const std::vector<std::string>& finalPerms);

struct LauncherPaths {
  AppLayout layout;
  std::string versionDir;  // the version in use
  std::string execPath;    // pb-exec beside the router, or the bare name
};

// The command run inside the sandbox.
std::string sandboxCommand(const InstalledApp& app);

// The arguments given to `ip`: netns exec app-<sid> pb-exec … -- command.
std::vector<std::string> launcherArgs(const InstalledApp& app, const LauncherPaths& paths,
                                      const std::vector<std::string>& caps);

// The router's environment without PB_PASS, then APP_PATH, APP_NAME, HOST_IP.
std::vector<std::string> appEnvironment(const InstalledApp& app, char** routerEnv);

}  // namespace pb
