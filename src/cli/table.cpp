// SPDX-License-Identifier: Apache-2.0
#include "cli/table.hpp"

#include <algorithm>

namespace pb::cli {

namespace {

// Decodes one UTF-8 sequence at `i`, advancing it; malformed bytes count as one each.
char32_t nextCodePoint(const std::string& text, size_t& i) {
  // Made unsigned because a plain char may be negative from 0x80 up, which would break the
  // comparison and shifts below.
  const auto byte = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 0xE4 >> 4 is 14, so three bytes.
  const int length = byte < 0x80         ? 1
                     : (byte >> 5) == 6  ? 2
                     : (byte >> 4) == 14 ? 3
                     : (byte >> 3) == 30 ? 4
                                         : 1;
  // Takes ASCII, stray bytes and a sequence cut off by the end of the text.
  if (length == 1 || i + length > text.size()) {
    ++i;
    return byte;
  }
  // For E4 B8 AD the mask 0x7F >> 3 keeps 4; adding six bits per byte gives 0x138, then 0x4E2D.
  char32_t point = byte & (0x7F >> length);
  for (int k = 1; k < length; ++k) point = (point << 6) | (text[i + k] & 0x3F);
  i += length;
  return point;
}

bool isWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

size_t displayWidth(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) width += isWide(nextCodePoint(text, i)) ? 2 : 1;
  return width;
}

std::string renderTable(const Row& header, const std::vector<Row>& rows) {
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&](const Row& row) {
    // Cells beyond the header's columns are neither measured nor printed; missing ones print as
    // empty.
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  std::string out;
  auto emit = [&](const Row& row) {
    std::string line;
    for (size_t c = 0; c < widths.size(); ++c) {
      const std::string cell = c < row.size() ? row[c] : "";
      line += cell;
      // Cannot underflow, as every row was measured first. In a column 5 wide, "ab" gets 3 + 2
      // spaces.
      if (c + 1 < widths.size()) line += std::string(widths[c] - displayWidth(cell) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  };
  emit(header);
  for (const auto& row : rows) emit(row);
  return out;
}

}  // namespace pb::cli
