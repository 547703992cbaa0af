// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "cli/program.hpp"

// Drops the program name and makes run's result the exit status.
int main(int argc, char** argv) {
  return pb::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
