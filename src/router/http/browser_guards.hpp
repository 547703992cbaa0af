// SPDX-License-Identifier: Apache-2.0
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
#include <utility>
#include <vector>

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

// App page ports. An app's port is an origin of its own, but not a site of
// its own: every port of a host is one site, so a browser sends an app
// port's session cookie (SameSite=Lax) with what another app's page asks of
// that port, and lets such a page frame it. So reads are refused too when
// the browser says they come from a page of another origin, and every answer
// tells the browser to keep the page to itself.

// Why a GET or HEAD must be refused on an app page port, or nullopt:
// Sec-Fetch-Site names another origin (same-site: another port of this
// host) for anything but a top-level navigation (a link followed, the
// panel's hand-over), or Origin names another origin or is "null". Browsers
// send Sec-Fetch-* only to secure and loopback origins; where they do not,
// frame-ancestors and the resource policy below hold.
std::optional<std::string> crossOriginReadRefusal(std::string_view method, const Headers& headers);

// The fields every answer of an app page port carries: framed only by the
// port's own pages and the panel (PANEL_ORIGIN, when known), its answers
// unusable by pages of other origins, and its windows kept apart from theirs.
void addAppPageIsolation(Headers& answer, const std::optional<std::string>& panelOrigin);

// Takes an app's own say on the resource and opener policies out of its
// answer: a second field of either would make the browser ignore both.
void dropIsolationOverrides(Headers& appAnswer);

// X-Frame-Options: DENY and Content-Security-Policy: frame-ancestors 'none' on
// every answer. Both are added, not set: a handler that adds a policy of its
// own keeps this one (a browser enforces every policy it is given).
Handler denyFraming(Handler next);

}  // namespace pb::http
