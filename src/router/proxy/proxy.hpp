// SPDX-License-Identifier: Apache-2.0
#pragma once
// The reverse proxy behind the app web proxy and the terminal proxy: forwards
// one request to an upstream host:port over HTTP/1.1 and streams both bodies,
// all as asynchronous operations on the client connection's event loop, so a
// proxied exchange costs no thread however long the app takes. A body of
// known length goes from socket to socket without passing through the
// process. A WebSocket (any protocol upgrade) becomes byte pumping in both
// directions once the upstream has answered 101. Connections to the upstream
// are kept for later requests when a pool is given. The exchange has one
// deadline (deadlines.hpp), and a client that leaves ends it at once; the
// other decisions are in router/http/proxy_rules.hpp.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "router/http/proxy_rules.hpp"
#include "router/http/request.hpp"
#include "router/http/response.hpp"
#include "router/proxy/deadlines.hpp"
#include "router/proxy/upstream_pool.hpp"

namespace pb::proxy {

// The hooks run on the event loop, after the handler has returned: they may
// not block, and they own whatever they use.
struct ProxyOptions {
  std::string upstreamHost;  // IP address or name
  uint16_t upstreamPort = 0;
  // Request-target sent upstream; empty → the client's raw path and query.
  std::string target;
  // Host header sent upstream; empty → upstreamHost:upstreamPort.
  std::string hostHeader;
  // Adds the client's address to X-Forwarded-For.
  bool forwardedFor = true;
  // Last say over the outgoing headers (after the hop-by-hop fields were
  // dropped): set X-Forwarded-Prefix, remove Authorization, and so on.
  std::function<void(http::Headers&)> editRequestHeaders;
  // Last say over the answer's headers before they are relayed, also those
  // of a protocol switch (drop a cookie the upstream must not set, ...).
  std::function<void(http::Headers&)> editResponseHeaders;
  // Applied to a Location header of the answer, if there is one.
  std::function<std::string(std::string_view)> rewriteLocation;
  // When set, text/html answers with a body are read whole (up to
  // maxHtmlBytes, cut beyond), decoded if compressed, passed through this hook
  // and sent with a fixed length and without Content-Encoding and ETag. A
  // failure goes to onError.
  std::function<Result<std::string>(std::string html)> rewriteHtml;
  size_t maxHtmlBytes = 16 << 20;
  // Writes the answer when none can be relayed (upstream unreachable, broken
  // answer, failed rewrite); default: 502 with "Bad Gateway". A deadline
  // that runs out before the answer began is answered 504 instead.
  std::function<void(http::ResponseWriter&, const Error&)> onError;
  ExchangeTimeouts timeouts;
  // Where connections to the upstream are kept between requests; with none,
  // each request has a connection of its own.
  UpstreamPool* pool = nullptr;
  // Who may use the kept connections: they are kept under this name and the
  // upstream's address, and only requests naming both get them.
  std::string poolOwner;
};

// Forwards the request: the connection is lent to an exchange on its event
// loop and this returns at once. Use a route without a body limit for it.
void reverseProxy(http::Request& r, http::ResponseWriter& w, ProxyOptions options);

}  // namespace pb::proxy
