// SPDX-License-Identifier: Apache-2.0
#include "sign/duration.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "common/text.hpp"

namespace pb::sign {

namespace {

// Zero marks an unknown unit, which works because no table entry is zero. "m" means minutes; there
// is no month.
long long unitSeconds(std::string_view word) {
  const std::string unit = text::lowerAscii(word);
  static const std::pair<const char*, long long> kUnits[] = {
      {"s", 1},           {"sec", 1},         {"second", 1},   {"seconds", 1},  {"m", 60},
      {"min", 60},        {"minute", 60},     {"minutes", 60}, {"h", 3600},     {"hour", 3600},
      {"hours", 3600},    {"d", 86400},       {"day", 86400},  {"days", 86400}, {"y", 31536000},
      {"year", 31536000}, {"years", 31536000}};
  for (const auto& [name, seconds] : kUnits) {
    if (unit == name) return seconds;
  }
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view s = text::trimView(text);
  if (s.empty()) return fail("empty");
  // Only digits and dots go into the number, so a sign falls into the unit: "-5s" has an empty
  // number and is a bad format.
  size_t split = 0;
  while (split < s.size() && ((s[split] >= '0' && s[split] <= '9') || s[split] == '.')) ++split;
  const std::string number(s.substr(0, split));
  const std::string unit(s.substr(split));
  if (number.empty() || unit.empty()) return failf("bad format: {}", s);
  const long long seconds = unitSeconds(unit);
  if (seconds == 0) return failf("unknown unit: {}", unit);

  // The longest valid leading decimal: digits, at most one ".", at least one digit.
  size_t end = 0;
  bool sawDigit = false;
  while (end < number.size() && number[end] != '.') {
    ++end;
    sawDigit = true;
  }
  if (end < number.size()) {
    ++end;
    while (end < number.size() && number[end] != '.') {
      ++end;
      sawDigit = true;
    }
  }
  if (!sawDigit) return failf("bad number: {}", number);
  const double value = std::strtod(number.substr(0, end).c_str(), nullptr);
  const double nanos = value * static_cast<double>(seconds) * 1e9;
  // Beyond about 292 years a nanosecond count no longer fits.
  if (!std::isfinite(nanos) || nanos >= 9.2233720368547758e18) return failf("out of range: {}", s);
  return std::chrono::nanoseconds(static_cast<long long>(nanos));
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  // After a trailing comma start equals the size; that last piece is empty and dropped. "a, ,b,"
  // gives a and b.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text::trimView(text.substr(start, comma - start));
    if (!item.empty()) items.emplace_back(item);
    start = comma + 1;
  }
  return items;
}

}  // namespace pb::sign
