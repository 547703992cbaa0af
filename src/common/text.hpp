// SPDX-License-Identifier: Apache-2.0
#pragma once
// Small text helpers shared by every program.

#include <cstddef>
#include <string>
#include <string_view>

namespace pb::text {

// White space as the C locale knows it: blank, tab, line ends, vertical tab, form feed.
inline constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
// The optional white space around HTTP header and parameter values.
inline constexpr std::string_view kBlankOrTab = " \t";

// `text` without the bytes of `strip` at both ends, as a view into `text`.
std::string_view trimView(std::string_view text, std::string_view strip = kWhiteSpace);

// A copy of `text` without the white space at both ends.
std::string trimSpace(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged, whatever the locale.
char lowerAscii(char c);
std::string lowerAscii(std::string_view text);

// Lower-case hexadecimal digits of the bytes, two per byte.
std::string hexLower(std::string_view bytes);

// Equal but for the case of ASCII letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Decodes the UTF-8 sequence that starts at text[at] into `codePoint` and
// returns its length; 0 when none starts there (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, beyond U+10FFFF).
size_t decodeUtf8(std::string_view text, size_t at, char32_t& codePoint);

}  // namespace pb::text
