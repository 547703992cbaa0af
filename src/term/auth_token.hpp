// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the router tells pb-term the one value of the auth header it admits:
// in the environment, never on the command line, which every process of the
// host may read in /proc. pb-term takes the variable out of what its
// commands inherit.

#include <string_view>

namespace pb::term {

inline constexpr std::string_view kAuthTokenVariable = "PB_TERM_AUTH_TOKEN";

}  // namespace pb::term
