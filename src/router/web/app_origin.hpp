// SPDX-License-Identifier: Apache-2.0
#pragma once
// The hand-over between the panel port and the app ports: which requests are
// a browser opening a page, where another port of the same host is, and
// which targets a hand-over may lead to. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "router/http/headers.hpp"

namespace pb {

// Where the app listeners redeem tickets. On the shared port it lies outside
// /web/ and /api, so no app path can shadow it; on an app's own port it
// hides that one path of the app.
inline constexpr std::string_view kTicketPath = "/.pb/ticket";

// A path (and query) under /web/: a hand-over can only lead to an app page
// of this router, never to another host ("//host" or "http:" do not begin so).
bool isWebTarget(std::string_view target);

// A path (and query) of this host that a redirect may lead to: one "/" first,
// not followed by another or a backslash, and no control character, so no
// browser reads it as another host ("//host", "/\host", "/\t/host").
bool isLocalTarget(std::string_view target);

// The request's path and query as a hand-over target: the path as the
// client sent it, or escaped afresh when the client escaped "/web/" itself.
std::string webTarget(std::string_view rawPath, std::string_view path, std::string_view rawQuery);

// The request's path and query under the prefix "/web/<id>" as they read on
// the app's own origin, where the app lives at the root: "/web/a/x?q" →
// "/x?q", "/web/a?q" → "/?q". The path as sent unless that is no local
// target, then escaped afresh.
std::string ownOriginTarget(std::string_view rawPath, std::string_view path,
                            std::string_view rawQuery, std::string_view prefix);

// A browser opening a page (rather than a script, a fetch or an image): GET
// or HEAD asking for HTML. Browsers send no Sec-Fetch-* fields to plain-HTTP
// hosts other than localhost, so Accept is what tells.
bool isBrowserNavigation(std::string_view method, const http::Headers& headers);

// "http://<host of the Host field>:<port>"; nullopt when the Host field is
// empty or holds anything but a name, an IPv4 address or a bracketed IPv6
// address with an optional port, so a redirect built on it stays on a host.
std::optional<std::string> originOnPort(std::string_view hostField, std::string_view port);

}  // namespace pb
