// SPDX-License-Identifier: Apache-2.0
#pragma once
// The client's commands, each one request (or a few) to the router's API
// and its answer printed: a table or lines for people, JSON with --json.

#include <string>
#include <vector>

#include "cli/connection.hpp"
#include "cli/console.hpp"
#include "cli/exit_status.hpp"

namespace pb::cli {

// Whether WORD names a client command (not review, not help).
bool isClientCommand(const std::string& word);

// Runs one client command: `words` is the command and its arguments.
ExitStatus runClientCommand(const std::vector<std::string>& words, Console& console,
                            const ConnectionSources& sources);

// The commands and their arguments, for the usage text.
std::string clientUsage();

}  // namespace pb::cli
