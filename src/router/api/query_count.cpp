// SPDX-License-Identifier: Apache-2.0
#include "router/api/query_count.hpp"

#include <charconv>

namespace pb::api {

size_t queryCount(std::string_view text, size_t fallback, size_t most) {
  if (text.starts_with('+')) text.remove_prefix(1);
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > most) {
    return fallback;
  }
  return value;
}

}  // namespace pb::api
