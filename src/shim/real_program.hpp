// SPDX-License-Identifier: Apache-2.0
#pragma once
// Running the real program behind an intercepted name.

#include <span>
#include <string>

namespace pb::shim {

// True when PATH names an executable that is not a directory (links followed).
bool realProgramExists(const std::string& path);

struct RealOutcome {
  std::string output;  // standard output and standard error, in the order written
  int status = 0;      // exit status; -1 when killed by a signal; 1 when not started
};

// Runs PATH (also its zeroth argument) with ARGS, the inherited environment
// and working directory, and the null device as input, and waits for it.
RealOutcome runRealProgram(const std::string& path, std::span<const std::string> args);

}  // namespace pb::shim
