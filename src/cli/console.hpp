// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where a command writes, and what those places are: colour and progress
// bars only on a terminal, and never colour when NO_COLOR is set.

#include <iostream>

namespace pb::cli {

struct Console {
  std::ostream& out;
  std::ostream& err;
  bool colour = false;            // stdout is a terminal and NO_COLOR is unset
  bool progressOnStderr = false;  // stderr is a terminal

  static Console standard();
};

}  // namespace pb::cli
