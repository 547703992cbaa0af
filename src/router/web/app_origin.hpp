#pragma once
// The hand-over between the two ports: which requests are a browser opening
// a page, where the other port of the same host is, and which targets a
// hand-over may lead to. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "router/http/headers.hpp"

namespace pb {

// Where the app listener redeems tickets; outside /web/ and /api, so no app
// path can shadow it.
inline constexpr std::string_view kTicketPath = "/.pb/ticket";

// A path (and query) under /web/: a hand-over can only lead to an app page
// of this router, never to another host ("//host" or "http:" do not begin so).
bool isWebTarget(std::string_view target);

// The request's path and query as a hand-over target: the path as the
// client sent it, or escaped afresh when the client escaped "/web/" itself.
std::string webTarget(std::string_view rawPath, std::string_view path, std::string_view rawQuery);

// A browser opening a page (rather than a script, a fetch or an image): GET
// or HEAD asking for HTML. Browsers send no Sec-Fetch-* fields to plain-HTTP
// hosts other than localhost, so Accept is what tells.
bool isBrowserNavigation(std::string_view method, const http::Headers& headers);

// "http://<host of the Host field>:<port>"; nullopt when the Host field is
// empty or holds anything but a name, an IPv4 address or a bracketed IPv6
// address with an optional port, so a redirect built on it stays on a host.
std::optional<std::string> originOnPort(std::string_view hostField, std::string_view port);

}  // namespace pb
