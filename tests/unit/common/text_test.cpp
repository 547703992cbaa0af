// SPDX-License-Identifier: Apache-2.0
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace pb::text {
namespace {

// Checks byte-level text helpers: decoding one UTF-8 sequence, trimming and ASCII case handling.
// The decoder returns the sequence length and writes the code point through a reference, with
// length 0 meaning no valid sequence at that position.
TEST(TextDecodeUtf8, LengthAndCodePointOrZeroForNoSequence) {
  struct Case {
    const char* name;
    std::string_view bytes;
    size_t length;
    char32_t codePoint;
  };
  // Overlong forms matter because they hide ASCII: C0 AF and E0 80 AF would both decode to "/" if
  // accepted. ED A0 80 would give the surrogate U+D800.
  const Case cases[] = {
      {"ASCII", "a", 1, U'a'},
      {"two bytes", "\xC3\xA9", 2, U'\u00E9'},
      {"three bytes", "\xE2\x84\xAA", 3, U'\u212A'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"stray continuation byte", "\x80", 0, 0},
      {"overlong two-byte lead", "\xC0\xAF", 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte F5 is never valid", "\xF5\x80\x80", 0, 0},
      {"lead byte FF is never valid", "\xFF\x80\x80", 0, 0},
      {"cut short", "\xE2\x84", 0, 0},
      {"continuation missing", "\xC3(", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decodeUtf8(c.bytes, 0, cp), c.length) << c.name;
    if (c.length != 0) {
      EXPECT_EQ(cp, c.codePoint) << c.name;
    }
  }
}

TEST(TextTrim, StripsOnlyTheGivenBytesAtBothEnds) {
  EXPECT_EQ(trimView(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  // With only blank and tab allowed, trimming stops at the first CR or LF, so the line breaks
  // inside the outer blanks stay.
  EXPECT_EQ(trimView(" \r\na\r\n ", kBlankOrTab), "\r\na\r\n");
  EXPECT_EQ(trimView(" \t "), "");
  EXPECT_EQ(trimSpace("\n id \n"), "id");
}

TEST(TextCase, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(lowerAscii("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(equalsIgnoreCase("Expect", "eXPECT"));
  EXPECT_FALSE(equalsIgnoreCase("Expect", "Expects"));
  // The second bytes differ only in bit 0x20, as ASCII cases do, so folding by that bit without
  // checking for a letter would match them.
  EXPECT_FALSE(equalsIgnoreCase("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace pb::text
