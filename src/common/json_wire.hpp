// SPDX-License-Identifier: Apache-2.0
#pragma once
// The JSON texts the system writes: files with two-space indentation and no
// final newline, compact API answers and log lines, and "<", ">", "&",
// U+2028 and U+2029 always escaped so a text is safe to embed in HTML.
// Maps (nlohmann::json) come out in byte order of their keys; records are
// built as ordered_json so they keep their field order.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pb::json {

using Ordered = nlohmann::ordered_json;
using Map = nlohmann::json;

std::string compact(const Ordered& value);
std::string compact(const Map& value);
std::string indented(const Ordered& value);
std::string indented(const Map& value);

// Escapes the HTML-sensitive characters in an already serialised JSON text.
std::string escapeHtmlSensitive(std::string_view serialized);

// A list that was never filled is written as null, a filled one as an array.
template <class Item = std::string>
Ordered listOrNull(const std::vector<Item>& items) {
  if (items.empty()) return nullptr;
  return Ordered(items);
}

// Parses the first JSON value of a text; nullopt when it is not JSON.
std::optional<Map> parse(std::string_view text);

// Record-key lookup as a tolerant decoder does it: an exact match wins,
// otherwise the first key that equals ignoring ASCII letter case.
const Map* findKey(const Map& object, std::string_view key);

// Each reader leaves `out` untouched when the key is missing or holds a value
// of another type, so one bad field never costs the others.
void read(const Map& object, std::string_view key, std::string& out);
void read(const Map& object, std::string_view key, bool& out);
void read(const Map& object, std::string_view key, int& out);
void read(const Map& object, std::string_view key, long long& out);
void read(const Map& object, std::string_view key, std::vector<std::string>& out);

// The strict readers, for records whose fields must be right or refused as a
// whole (manifests, host claims, audit records, API bodies, options). A
// missing or null member leaves `out` as it was; a member of another type
// leaves it too and fails with typeError's text. An integer is a JSON
// integer that fits in 64 signed bits: 3.0 is refused like "3".
Status readStrict(const Map& object, std::string_view key, std::string& out);
Status readStrict(const Map& object, std::string_view key, bool& out);
Status readStrict(const Map& object, std::string_view key, long long& out);
Status readStrict(const Map& object, std::string_view key, std::vector<std::string>& out);

// "cannot unmarshal <kind of value> into field <field> of type <want>".
Error typeError(const Map& value, std::string_view field, std::string_view want);

}  // namespace pb::json
