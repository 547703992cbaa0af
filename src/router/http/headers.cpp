// SPDX-License-Identifier: Apache-2.0
#include "router/http/headers.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace pb::http {

// Keeps header fields as a list of name and value pairs in the order they were added, and finds
// them by scanning it without regard to case. A name may occur several times: find, and get
// through it, stop at the first, values collects them all, and remove drops every one. Since get
// gives empty text for a missing field, only find and has can tell it from an empty one.
std::string Headers::get(std::string_view name) const { return find(name).value_or(""); }

std::optional<std::string> Headers::find(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (text::equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields_) {
    if (text::equalsIgnoreCase(key, name)) out.push_back(value);
  }
  return out;
}

bool Headers::has(std::string_view name) const { return find(name).has_value(); }

void Headers::set(std::string_view name, std::string_view value) {
  // Removing first leaves exactly one field of that name, now at the end of the list.
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::addAll(Headers&& other) {
  // With nothing to keep, the other list is taken over whole instead of field by field.
  if (fields_.empty()) {
    fields_ = std::move(other.fields_);
    return;
  }
  fields_.insert(fields_.end(), std::make_move_iterator(other.fields_.begin()),
                 std::make_move_iterator(other.fields_.end()));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::equalsIgnoreCase(f.first, name); });
}

std::vector<std::string> headerTokens(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& value : headers.values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const auto token = text::trimView(rest.substr(0, comma), text::kBlankOrTab);
      // Empty pieces, as in "a,,b", are skipped. "Keep-Alive, Upgrade" gives "keep-alive" and
      // "upgrade", so callers must compare with lower-case text.
      if (!token.empty()) out.push_back(text::lowerAscii(token));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace pb::http
