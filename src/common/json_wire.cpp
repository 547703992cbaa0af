// SPDX-License-Identifier: Apache-2.0
#include "common/json_wire.hpp"

#include <strings.h>

#include <limits>
#include <sstream>

namespace pb::json {

// Writes JSON values as text and reads fields back out of parsed records. The writers serialise a
// value and then pass the whole text through this escaping. On the reading side parse yields a
// value, findKey locates a member, and two families of readers copy it into the caller's variable.
// The read functions ignore what does not fit, while readStrict reports it through typeError.
std::string escapeHtmlSensitive(std::string_view serialized) {
  // Outside strings a JSON text never holds these bytes, so a plain scan over
  // the whole text only ever rewrites string contents.
  std::string out;
  out.reserve(serialized.size());
  for (size_t i = 0; i < serialized.size(); ++i) {
    const char c = serialized[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < serialized.size() && serialized[i + 1] == '\x80' &&
               (serialized[i + 2] == '\xA8' || serialized[i + 2] == '\xA9')) {
      out += serialized[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
template <class J>
std::string dump(const J& value, int indent) {
  // Invalid UTF-8 is replaced rather than thrown: outside text must never
  // make an answer fail to serialise.
  return escapeHtmlSensitive(value.dump(indent, ' ', false, J::error_handler_t::replace));
}
}  // namespace

// An indent of -1 asks the library for a single line; 0 would still break lines.
std::string compact(const Ordered& value) { return dump(value, -1); }
std::string compact(const Map& value) { return dump(value, -1); }
std::string indented(const Ordered& value) { return dump(value, 2); }
std::string indented(const Map& value) { return dump(value, 2); }

std::optional<Map> parse(std::string_view text) {
  // Stream extraction reads one value and leaves the rest alone, which is how
  // request bodies are decoded: only the first value counts.
  std::istringstream stream{std::string(text)};
  try {
    Map value;
    stream >> value;
    return value;
  } catch (const Map::exception&) {
    return std::nullopt;
  }
}

// The map keeps its keys in byte order, so "first" means that order: a search for "name" among
// "Name" and "NAME" finds "NAME". A value that is not an object has no members, so the readers
// treat it like a missing key. The pointer refers into `object` and must not outlive it.
const Map* findKey(const Map& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The lengths are compared first because strncasecmp looks at no more than key.size()
    // characters; otherwise "names" would match "name".
    if (it.key().size() == key.size() &&
        strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      return &it.value();
    }
  }
  return nullptr;
}

void read(const Map& object, std::string_view key, std::string& out) {
  if (auto* v = findKey(object, key); v && v->is_string()) out = v->get<std::string>();
}

void read(const Map& object, std::string_view key, bool& out) {
  if (auto* v = findKey(object, key); v && v->is_boolean()) out = v->get<bool>();
}

void read(const Map& object, std::string_view key, long long& out) {
  const Map* v = findKey(object, key);
  if (!v) return;
  if (v->is_number_integer()) {
    out = v->get<long long>();
  } else if (v->is_number_float()) {
    // An integer field accepts 3.0 but not 3.5.
    const double d = v->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) out = static_cast<long long>(d);
  }
}

void read(const Map& object, std::string_view key, int& out) {
  // Starts from the current value, so when the wider reader changes nothing, the same number is
  // written back.
  long long wide = out;
  read(object, key, wide);
  // Checked before narrowing: 3000000000 fits the wide type but not an int, and leaves `out` as it
  // was.
  if (wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max()) {
    out = static_cast<int>(wide);
  }
}

void read(const Map& object, std::string_view key, std::vector<std::string>& out) {
  const Map* v = findKey(object, key);
  if (!v) return;
  // Null means an empty list here, unlike in the strict reader, where null changes nothing.
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return;
  // Collected aside so the list is taken whole or not at all: ["a", 1] leaves `out` unchanged
  // instead of holding just "a".
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

namespace {

std::string_view kindOf(const Map& value) {
  if (value.is_string()) return "string";
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

// The library stores non-negative integers it parses as unsigned, so only those can be too large.
// 9223372036854775807 passes and 9223372036854775808 is refused; without this check the conversion
// would turn it negative.
bool fitsSigned64(const Map& value) {
  return value.is_number_integer() &&
         !(value.is_number_unsigned() &&
           value.get<unsigned long long>() >
               static_cast<unsigned long long>(std::numeric_limits<long long>::max()));
}

}  // namespace

// A number found where a text belongs in the field "name" reads "cannot unmarshal number into
// field name of type string".
Error typeError(const Map& value, std::string_view field, std::string_view want) {
  return Error(
      fmt::format("cannot unmarshal {} into field {} of type {}", kindOf(value), field, want));
}

// Success does not mean the key was there: a caller that requires the field has to check for it
// separately.
Status readStrict(const Map& object, std::string_view key, std::string& out) {
  const Map* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(typeError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

Status readStrict(const Map& object, std::string_view key, bool& out) {
  const Map* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return std::unexpected(typeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

Status readStrict(const Map& object, std::string_view key, long long& out) {
  const Map* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!fitsSigned64(*v)) return std::unexpected(typeError(*v, key, "int"));
  out = v->get<long long>();
  return {};
}

Status readStrict(const Map& object, std::string_view key, std::vector<std::string>& out) {
  const Map* v = findKey(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return std::unexpected(typeError(*v, key, "[]string"));
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    // Reports the element, not the list: ["a", 1] complains about a number and the type string,
    // while a plain 1 in place of the list names []string.
    if (!item.is_string()) return std::unexpected(typeError(item, key, "string"));
    items.push_back(item.get<std::string>());
  }
  // Assigned only after every element passed, so a failure leaves the caller's list intact.
  out = std::move(items);
  return {};
}

}  // namespace pb::json
