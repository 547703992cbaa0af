// SPDX-License-Identifier: Apache-2.0
#pragma once
// Everything a terminal's command needs, worked out before the fork so that
// nothing between fork and exec allocates: the program's full path, the
// argument and environment texts, the window size.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "term/protocol.hpp"

namespace pb::term {

struct SpawnPlan {
  std::string program;  // absolute or relative to the working directory
  std::vector<std::string> argv;
  std::vector<std::string> env;
  WindowSize size;
};

// The server's own environment with TERM=xterm-256color and, when the
// request carried the auth header, TTYD_USER set to its value (each replacing
// an earlier entry of that name).
std::vector<std::string> childEnvironment(const std::vector<std::string>& base,
                                          std::optional<std::string_view> user);

// A name without "/" is looked up in the colon-separated directories of
// searchPath (empty entries mean the working directory), as a shell does.
Result<std::string> findProgram(const std::string& name, std::string_view searchPath);

Result<SpawnPlan> makeSpawnPlan(const std::vector<std::string>& command,
                                const std::vector<std::string>& baseEnv,
                                std::optional<std::string_view> user, WindowSize size);

}  // namespace pb::term
