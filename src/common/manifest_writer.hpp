// SPDX-License-Identifier: Apache-2.0
#pragma once
// The manifest text pb-sign writes: the developer's object with its keys in
// byte order and the integrity block in its own order, two-space indentation,
// HTML-sensitive characters escaped, numbers in their shortest form (an
// integral value below 1e21 without fraction or exponent), no final newline.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/integrity.hpp"
#include "common/json_wire.hpp"

namespace pb {

// Parses manifest bytes as a generic JSON object, keeping every key.
Result<json::Map> parseManifestObject(std::string_view bytes);

// Sets (or replaces) `integrity` and serialises the whole object.
std::string serializeManifest(const json::Map& manifest, const Integrity& integrity);

// The indented form of any value with the number rules above.
std::string indentedShortestNumbers(const json::Ordered& value);

}  // namespace pb
