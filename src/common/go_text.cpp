// SPDX-License-Identifier: Apache-2.0
#include "common/go_text.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace pb::gotext {

namespace {

// Builds the quoted strings and bracketed lists used in messages. quote reads its input from left
// to right: named escapes come first, then the rest of ASCII, then sequences that text::decodeUtf8
// accepts, where printable decides between copying the character and escaping it. list joins its
// items with single spaces and does not quote them, so an item that holds a space reads like two.
bool printable(char32_t cp) {
  // Good enough for messages: controls and the line/paragraph separators are escaped.
  return !(cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      default:
        break;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) {
        out += fmt::format("\\x{:02x}", b);
      } else {
        out += c;
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    // A length of 0 means no sequence could be decoded at i. Only this one byte is then written as
    // \x and decoding resumes at the next, so the loop advances on malformed input too.
    const size_t len = text::decodeUtf8(s, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
    } else if (printable(cp)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += cp <= 0xFFFF ? fmt::format("\\u{:04x}", static_cast<unsigned>(cp))
                          : fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
      i += len;
    }
  }
  return out + "\"";
}

std::string list(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

}  // namespace pb::gotext
