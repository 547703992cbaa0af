// SPDX-License-Identifier: Apache-2.0
#include "router/apps/app_environment.hpp"

#include <string_view>

namespace pb {

// Filters the router's environment and then appends the app's own three entries; a null routerEnv
// yields just those three.
std::vector<std::string> appEnvironment(char** routerEnv, const AppVariables& own) {
  std::vector<std::string> env;
  for (char** e = routerEnv; e && *e; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' counts as all name, since substr then runs to the end.
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "PB_PASS" || name == "APP_PATH" || name == "APP_NAME" || name == "HOST_IP") {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("APP_PATH=" + own.path);
  env.push_back("APP_NAME=" + own.name);
  env.push_back("HOST_IP=" + own.hostIP);
  return env;
}

}  // namespace pb
