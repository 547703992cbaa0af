// SPDX-License-Identifier: Apache-2.0
#pragma once
// Starting a debug terminal's server so that the open can answer for it:
// the page is loaded right after the answer and should find the server
// listening, and a server that cannot start should be reported with its own
// words rather than as a terminal that is "not running" later.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "common/error.hpp"
#include "common/process_runner.hpp"

namespace pb {

// Whether 127.0.0.1:PORT can be bound now, as the server binds it (with
// SO_REUSEADDR, so connections of an earlier server waiting out their close
// do not count).
bool loopbackPortFree(int port);

// Starts COMMAND, its output going to the process log under TAG, and
// returns once something accepts connections on 127.0.0.1:PORT. A server
// that ends before that is reaped here; the error is the first line it
// printed, or its exit status when it printed nothing. One that neither
// listens nor ends within PATIENCE is taken as started.
Result<pid_t> launchTerminalServer(const Command& command, const std::string& tag, int port,
                                   std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace pb
