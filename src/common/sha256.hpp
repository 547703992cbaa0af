// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace pb {

// The 32 raw digest bytes.
std::string sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
// Digest of a whole regular file (links followed); the empty string when it
// cannot be read or is anything else (a FIFO, a device).
std::string hashFileHex(const std::string& path);
// Digest of the first `length` bytes of an open file, read from its start
// whatever its offset; the empty string when it holds fewer or cannot be read.
std::string hashPrefixHex(int fd, unsigned long long length);

}  // namespace pb
