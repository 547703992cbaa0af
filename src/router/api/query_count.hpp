// SPDX-License-Identifier: Apache-2.0
#pragma once
// How many lines or records a listing endpoint returns, from its query.

#include <cstddef>
#include <string_view>

namespace pb::api {

// An optional "+" and decimal digits from 1 to `most`; anything else (empty,
// zero, negative, too large, not a whole number) gives `fallback`.
size_t queryCount(std::string_view text, size_t fallback, size_t most);

}  // namespace pb::api
