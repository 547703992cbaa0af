#pragma once

#include <string>
#include <vector>

namespace pb {

// The last `n` pieces of a file split at every line feed (a final line feed
// yields a last empty piece). Files in app-writable places: a link, a
// non-regular or an unreadable file gives an empty list.
std::vector<std::string> tailFile(const std::string& path, size_t n);

}  // namespace pb
