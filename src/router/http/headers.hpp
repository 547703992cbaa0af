// SPDX-License-Identifier: Apache-2.0
#pragma once
// Header fields of requests and responses as handlers see them: names compared
// without regard to letter case, order and repeated fields kept as received.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pb::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  std::optional<std::string> find(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;

  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // Adds every field of OTHER, in its order, after these.
  void addAll(Headers&& other);
  void reserve(size_t fields) { fields_.reserve(fields); }
  void remove(std::string_view name);
  // Removes every field whose name NAME_MATCHES (a predicate on a name).
  template <class Predicate>
  void removeIf(Predicate nameMatches) {
    std::erase_if(fields_, [&](const Field& field) { return nameMatches(field.first); });
  }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The comma-separated tokens of every field of that name, trimmed and lower-cased
// ("Connection: keep-alive, Upgrade" → {"keep-alive", "upgrade"}).
std::vector<std::string> headerTokens(const Headers& headers, std::string_view name);

}  // namespace pb::http
