// SPDX-License-Identifier: Apache-2.0
#include "router/http/mux.hpp"

namespace pb::http {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound is inclusive so that a path ending in a slash yields one last empty piece, which is
  // skipped like those between doubled slashes.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto part = path.substr(start, slash - start);
    // With nothing left to drop, ".." is ignored, so the result cannot climb above the root:
    // "/../a" gives "/a".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

void Mux::handle(std::string pattern, Handler handler, RouteOptions options) {
  routes_.push_back(Route{std::move(pattern), std::move(handler), options});
}

const Mux::Route* Mux::exact(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.pattern == path) return &route;
  }
  return nullptr;
}

// An exact pattern wins, then the longest subtree: with "/" and "/web/" registered, "/web/x" goes
// to "/web/". If a pattern is registered twice, the earlier one is used, since only a strictly
// longer one replaces the best so far.
const Mux::Route* Mux::match(std::string_view path) const {
  if (const auto* route = exact(path)) return route;
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    if (route.pattern.empty() || route.pattern.back() != '/') continue;
    if (!path.starts_with(route.pattern)) continue;
    if (!best || route.pattern.size() > best->pattern.size()) best = &route;
  }
  return best;
}

Mux::Decision Mux::decide(std::string_view path, std::string_view rawQuery) const {
  Decision d;
  if (path == "*") {
    d.kind = Decision::Kind::BadRequest;
    return d;
  }
  const std::string cleaned = cleanPath(path);
  const auto withQuery = [&](const std::string& p) {
    std::string location = escapePath(p);
    if (!rawQuery.empty()) location += "?" + std::string(rawQuery);
    return location;
  };
  // "/web" goes to "/web/" unless "/web" itself is a route.
  if (!exact(cleaned) && exact(cleaned + "/")) {
    d.kind = Decision::Kind::Redirect;
    d.location = withQuery(cleaned + "/");
    return d;
  }
  // Tested after the missing slash, so "/a/../web" reaches "/web/" in one redirect rather than
  // two.
  if (cleaned != path) {
    d.kind = Decision::Kind::Redirect;
    d.location = withQuery(cleaned);
    return d;
  }
  if (const auto* route = match(cleaned)) {
    d.kind = Decision::Kind::Route;
    d.pattern = route->pattern;
  }
  // With no match the kind keeps its initial NotFound.
  return d;
}

void Mux::serve(Request& request, ResponseWriter& w) const {
  const auto d = decide(request.path(), request.rawQuery());
  switch (d.kind) {
    case Decision::Kind::BadRequest:
      w.header().set("Connection", "close");
      w.writeHeader(400);
      return;
    case Decision::Kind::Redirect:
      writeRedirect(request, w, d.location, 301);
      return;
    case Decision::Kind::NotFound:
      writeNotFound(w);
      return;
    case Decision::Kind::Route: {
      // A Route decision means the path was already clean, so matching the request's own path
      // finds the same route again and the pointer is not null.
      const auto* route = match(request.path());
      // When handOff returns true, this call must leave the request alone; otherwise the handler
      // runs right here, even for a route that is not quick.
      if ((!route->options.quick || request.hasBody()) && w.handOff()) return;
      request.setBodyLimit(route->options.bodyLimit);
      route->handler(request, w);
      return;
    }
  }
}

}  // namespace pb::http
