// SPDX-License-Identifier: Apache-2.0
#pragma once
// Starting a long-running child (an app launcher, a host-native start
// script) whose output goes both to a log file and to the process log.

#include <sys/types.h>

#include <string>

#include "common/error.hpp"
#include "common/process_runner.hpp"

namespace pb {

// Starts `command` without waiting. Its standard output and error are copied
// to `logPath` (opened append/create, 0644; skipped when it cannot be opened)
// and to the process log under `tag`, until every holder of the output has
// closed it — which may be after the command itself has ended.
Result<pid_t> startWithOutput(const Command& command, const std::string& logPath,
                              const std::string& tag);

}  // namespace pb
