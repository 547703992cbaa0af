// SPDX-License-Identifier: Apache-2.0
#pragma once
// One login rule in front of every path: HTTP Basic credentials checked on each
// request against the configured user and password.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "router/http/login_throttle.hpp"
#include "router/http/response.hpp"

namespace pb::http {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// "Basic <base64 of user:password>", scheme word in any case, split at the
// first colon; nullopt for anything else.
std::optional<BasicCredentials> parseBasicAuth(std::string_view authorization);

// Standard base64 with padding; line breaks are skipped, anything else odd fails.
std::optional<std::string> decodeBase64(std::string_view text);

// The Authorization field names this user and password, checked under
// the throttle; never while the configured password is empty. A check that
// would have to wait its turn on an event loop hands the request off through
// W instead: nullopt, and the caller returns at once.
std::optional<bool> basicAuthorized(const Request& r, ResponseWriter& w, std::string_view user,
                                    std::string_view password, LoginThrottle& throttle);

// While `password` is empty nobody is let in. Refusals are 401 with
// WWW-Authenticate: Basic realm="Proofbed" and "Unauthorized\n". Requests
// that carry wrong credentials are slowed per source address by THROTTLE
// (a default one when null).
Handler requireBasicAuth(Handler next, std::string user, std::string password,
                         std::shared_ptr<LoginThrottle> throttle = nullptr);

}  // namespace pb::http
