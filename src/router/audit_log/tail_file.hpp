// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pb {

// How far back from the end of a file a tail is looked for. The logs read
// this way hold lines of a few hundred bytes, and the shim moves its log
// aside past 1 MiB, so the pieces any caller asks for fit well within it;
// what an app appends to its logs beyond it costs neither time nor memory.
inline constexpr size_t kTailWindow = size_t{4} << 20;

// The last `n` pieces of a file split at every line feed (a final line feed
// yields a last empty piece), read from the end: only the last `window`
// bytes are looked at, and a piece that begins before them is left out.
// Files in app-writable places: a link, a non-regular or an unreadable file
// gives an empty list.
std::vector<std::string> tailFile(const std::string& path, size_t n, size_t window = kTailWindow);

// The lines with anything but white space in the last `window` bytes of a
// file, opened like tailFile: what a reader of its tail could have had.
size_t countTextLines(const std::string& path, size_t window = kTailWindow);

}  // namespace pb
