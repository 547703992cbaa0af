// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading and filtering cookie fields by name, so a proxy can keep cookies of
// its own away from the upstream in both directions.

#include <string>
#include <string_view>
#include <vector>

#include "router/http/headers.hpp"

namespace pb::http {

// The values of every cookie of that name in the Cookie fields, in order (a
// page may have planted more than one under another path).
std::vector<std::string> cookieValues(const Headers& headers, std::string_view name);

// The Cookie fields without any cookie whose name begins with the prefix; a
// field left empty goes.
void removeCookies(Headers& headers, std::string_view namePrefix);

// Every Set-Cookie field that sets a cookie whose name begins with the prefix
// goes. Names are compared without regard to case, so no spelling slips
// through to a browser that folds them.
void removeSetCookies(Headers& headers, std::string_view namePrefix);

// "name=value; Path=/; HttpOnly; SameSite=Lax".
std::string sessionCookie(std::string_view name, std::string_view value);

}  // namespace pb::http
