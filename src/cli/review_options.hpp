// SPDX-License-Identifier: Apache-2.0
#pragma once
// What `proofbed review` is asked to do, and where it finds the router, the
// base root file system, the trusted keys and the firmware stand-ins: the
// options, else the installed package's places, else beside the program in
// a build tree.

#include <optional>
#include <string>
#include <vector>

#include "cli/exit_status.hpp"

namespace pb::cli {

struct Uplink {
  std::string interface;
  std::string address;  // addr/prefix, empty: none
  std::string gateway;  // empty: no default route
};

struct ReviewOptions {
  std::string package;
  std::string outputDir;
  int level = -1;  // -1: the router's default
  int seconds = 60;
  std::vector<std::string> gets;
  std::string terminalScript;              // path, empty: none
  std::vector<std::string> terminalLines;  // read at once: the path may be hidden later
  std::string routerProgram;
  std::string rootfs;
  std::string keysDir;
  std::string firmwareDir;
  std::optional<Uplink> uplink;
};

// Where the program that is running lives, to find its siblings.
std::string ownProgramDir();

// Parses and resolves; every mistake is a usage error.
Outcome<ReviewOptions> parseReviewOptions(const std::vector<std::string>& words,
                                          const std::string& programDir);

}  // namespace pb::cli
