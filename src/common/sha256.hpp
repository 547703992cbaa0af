#pragma once

#include <string>
#include <string_view>

namespace pb {

// The 32 raw digest bytes.
std::string sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
// Digest of a whole file (links followed); the empty string when it cannot be read.
std::string hashFileHex(const std::string& path);

}  // namespace pb
