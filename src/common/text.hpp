#pragma once
// Small text helpers shared by every program.

#include <string>
#include <string_view>

namespace pb::text {

// Without the white space (blank, tab, line ends, vertical tab, form feed) at both ends.
std::string trimSpace(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string lowerAscii(std::string_view text);

}  // namespace pb::text
