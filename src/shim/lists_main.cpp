// SPDX-License-Identifier: Apache-2.0
// Build-time helper for the base root file system: prints the shim's default
// configuration file, or the command names it must be installed under, so
// both always follow the lists compiled into the shim.
#include <cstdio>
#include <cstring>

#include "shim/shim_config.hpp"

int main(int argc, char** argv) {
  const pb::shim::ShimConfig config = pb::shim::defaultConfig();
  if (argc == 2 && std::strcmp(argv[1], "config") == 0) {
    std::fputs(pb::shim::configFileText(config).c_str(), stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "names") == 0) {
    for (const auto* list : {&config.blockAlways, &config.fakeAlways, &config.passthroughCmds}) {
      for (const auto& name : *list) std::printf("%s\n", name.c_str());
    }
    return 0;
  }
  std::fprintf(stderr, "usage: %s config|names\n", argv[0]);
  return 2;
}
