// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pb::sign {

// "30d", "1.5h", "1y" (365 days): one number and one unit, nothing else.
// Errors: "empty", "bad format: TEXT", "unknown unit: UNIT", "bad number: NUM".
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// Splits at ",", trims each item, drops empty ones, keeps the order.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace pb::sign
