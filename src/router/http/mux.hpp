// SPDX-License-Identifier: Apache-2.0
#pragma once
// The route table: exact patterns ("/api/apps") and subtree patterns ending in
// "/" ("/web/"), longest match first. Paths are cleaned before matching and a
// client asking for an unclean path, or for a subtree without its slash, is
// sent a permanent redirect instead.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "router/http/request.hpp"
#include "router/http/response.hpp"

namespace pb::http {

struct RouteOptions {
  // Applied to the request before its handler runs.
  uint64_t bodyLimit = kDefaultBodyLimit;
  // The handler neither blocks nor takes long (it reads what is in memory or
  // a small local file, or lends the connection to an exchange on the loop),
  // so it may answer on an event loop; a request with a body, and every
  // other route's request, is handed off to a worker first.
  bool quick = false;
};

// Resolves "." and "..", collapses repeated slashes, keeps a trailing slash:
// "/web/..//api/apps" → "/api/apps", "" → "/", "/a/b/" → "/a/b/".
std::string cleanPath(std::string_view path);

class Mux {
 public:
  struct Decision {
    enum class Kind { Route, Redirect, NotFound, BadRequest };
    Kind kind = Kind::NotFound;
    std::string pattern;   // Route: the pattern that matched
    std::string location;  // Redirect: where to
  };

  // Register every route before serving; the table is not changed afterwards.
  void handle(std::string pattern, Handler handler, RouteOptions options = {});

  // What a request for that path and query would get; no handler runs.
  Decision decide(std::string_view path, std::string_view rawQuery) const;

  void serve(Request& request, ResponseWriter& w) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    RouteOptions options;
  };
  const Route* exact(std::string_view path) const;
  const Route* match(std::string_view path) const;

  std::vector<Route> routes_;
};

}  // namespace pb::http
