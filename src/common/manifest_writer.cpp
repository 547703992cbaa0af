// SPDX-License-Identifier: Apache-2.0
#include "common/manifest_writer.hpp"

#include <charconv>
#include <cmath>

#include "common/manifest.hpp"

namespace pb {

namespace {

// Parses a manifest into a generic object and renders it back as indented text with the integrity
// block set. serializeManifest builds an ordered copy and hands it to indentedShortestNumbers,
// which has write walk the tree recursively and then escapes the finished text once. write lays
// out objects and arrays itself, sends floating-point numbers to formatDouble and leaves other
// values to the library's dump.
std::string formatDouble(double value) {
  if (std::isnan(value) || std::isinf(value)) return "null";  // not representable in JSON
  const double magnitude = std::fabs(value);
  char buffer[64];
  // Zero is kept out of the small-number test, so 0.0 prints as "0". 1e-6 still prints as
  // "0.000001", while 1e21 becomes "1e+21".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, end);
    // "1e-07" reads as "1e-7"; positive exponents keep their sign and digits.
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    return text;
  }
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, end);
}

// `depth` is the nesting level of `v` itself: members are indented one level deeper, the closing
// bracket at `depth`. The caller has already written the indent before `v`.
void write(const json::Ordered& v, int depth, std::string& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  const std::string inner(static_cast<size_t>(depth + 1) * 2, ' ');
  switch (v.type()) {
    case json::Ordered::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out += inner;
        // Dumping the key as a string value quotes and escapes it; the replace handler substitutes
        // U+FFFD for invalid UTF-8, where the default handler would throw.
        out +=
            json::Ordered(it.key()).dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
        out += ": ";
        write(it.value(), depth + 1, out);
      }
      out += "\n" + indent + "}";
      return;
    }
    case json::Ordered::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ",\n";
        first = false;
        out += inner;
        write(item, depth + 1, out);
      }
      out += "\n" + indent + "]";
      return;
    }
    case json::Ordered::value_t::number_float:
      out += formatDouble(v.get<double>());
      return;
    default:
      out += v.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
      return;
  }
}

}  // namespace

Result<json::Map> parseManifestObject(std::string_view bytes) {
  json::Map root;
  try {
    root = json::Map::parse(bytes);
  } catch (const std::exception& e) {
    return fail(jsonErrorText(e));
  }
  // A bare null is refused here, whereas parseManifest takes it as an empty manifest.
  if (!root.is_object()) return fail("manifest is not a JSON object");
  return root;
}

std::string indentedShortestNumbers(const json::Ordered& value) {
  std::string out;
  write(value, 0, out);
  return json::escapeHtmlSensitive(out);
}

std::string serializeManifest(const json::Map& manifest, const Integrity& integrity) {
  json::Map sorted = manifest;
  sorted["integrity"] = nullptr;  // reserves the key's place in byte order
  // A Map iterates in key order, so the ordered copy keeps that order at every level.
  json::Ordered ordered = json::Ordered::parse(sorted.dump());
  // The key already exists, so this changes its value in place; in an ordered object a new key
  // would go to the end.
  ordered["integrity"] = integrity.toJson();
  return indentedShortestNumbers(ordered);
}

}  // namespace pb
