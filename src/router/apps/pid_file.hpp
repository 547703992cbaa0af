// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

namespace pb {

// The process id in a pid file (decimal, white space around it ignored):
// nullopt when the file cannot be read (or is a link or no regular file),
// 0 when its text is not a number.
std::optional<long> readPidFile(const std::string& path);

}  // namespace pb
