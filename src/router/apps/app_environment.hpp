// SPDX-License-Identifier: Apache-2.0
#pragma once
// The environment an app's first process starts with, in the sandbox and on
// the host alike.

#include <string>
#include <vector>

namespace pb {

// What an app is told about itself.
struct AppVariables {
  std::string path;    // APP_PATH: where the app finds its package
  std::string name;    // APP_NAME: its id
  std::string hostIP;  // HOST_IP: the address it is reached at
};

// The router's environment without the panel password (PB_PASS), then
// APP_PATH, APP_NAME and HOST_IP. Inherited entries of those names are
// dropped: with two, most programs would see the inherited one.
std::vector<std::string> appEnvironment(char** routerEnv, const AppVariables& own);

}  // namespace pb
