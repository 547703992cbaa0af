// SPDX-License-Identifier: Apache-2.0
#pragma once
// Secrets the router hands out (tickets, sessions, terminal tokens) and the
// one way they are compared.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pb {

// 256 random bits from the system's generator, as 64 hexadecimal digits.
Result<std::string> randomToken();

// Compares without letting the time taken depend on where the texts differ
// or on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace pb
