// SPDX-License-Identifier: Apache-2.0
#pragma once
// Text forms that the system's messages share with its peers' tools:
// double-quoted strings with escapes, and lists written as "[a b c]".

#include <string>
#include <string_view>
#include <vector>

namespace pb::gotext {

// "a\"b\n" → "\"a\\\"b\\n\""; printable non-ASCII characters stay as they are.
std::string quote(std::string_view text);

// {"a","b"} → "[a b]".
std::string list(const std::vector<std::string>& items);

}  // namespace pb::gotext
