#pragma once
// What the panel port refuses from pages of other origins, and what it asks
// browsers to enforce. The panel logs in with HTTP Basic, which a browser
// adds to every request it sends there, whichever page made it; so a request
// that can change something (any method but GET and HEAD, and every protocol
// upgrade) is served only when it carries no Origin or the panel's own.
// These are layers around the whole route table, so routes added later are
// covered without doing anything.

#include <optional>
#include <string>
#include <string_view>

#include "router/http/headers.hpp"
#include "router/http/response.hpp"

namespace pb::http {

// "http://" + the Host field, lower-cased: the origin a browser names when a
// page of this server makes the request.
std::string ownOrigin(const Headers& headers);

// Why the request must be refused, or nullopt. A missing Origin passes:
// scripts and curl send none, and a browser always sends one with such a
// request. "null" (sandboxed frames, some redirects) never passes.
std::optional<std::string> crossOriginRefusal(std::string_view method, const Headers& headers);

// 403 with the reason as plain text.
Handler refuseCrossOrigin(Handler next);

// X-Frame-Options: DENY and Content-Security-Policy: frame-ancestors 'none' on
// every answer. Both are added, not set: a handler that adds a policy of its
// own keeps this one (a browser enforces every policy it is given).
Handler denyFraming(Handler next);

}  // namespace pb::http
