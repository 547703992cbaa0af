// SPDX-License-Identifier: Apache-2.0
#include "cli/console.hpp"

#include <unistd.h>

#include <cstdlib>

namespace pb::cli {

// Binds a Console to the process's own streams; an empty NO_COLOR counts as unset, and stdout and
// stderr are tested separately.
Console Console::standard() {
  const char* noColour = std::getenv("NO_COLOR");
  return Console{.out = std::cout,
                 .err = std::cerr,
                 .colour = ::isatty(STDOUT_FILENO) && !(noColour && *noColour),
                 .progressOnStderr = ::isatty(STDERR_FILENO) != 0};
}

}  // namespace pb::cli
