// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whole-file reads and writes that never leave a half-written file in place
// of a good one.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pb {

// The file's bytes; the error reads "open PATH: reason" or "read PATH: reason".
Result<std::string> readWholeFile(const std::string& path);

// Writes `bytes` to a temporary file beside `path` and renames it over `path`.
// A new file gets `mode` (before the umask); an existing one keeps its mode.
Status replaceFileAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace pb
