// SPDX-License-Identifier: Apache-2.0
#include "term/http_routes.hpp"

#include "common/secret.hpp"
#include "term/assets.hpp"

namespace pb::term {

namespace {

constexpr std::string_view kPageSecurity =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; frame-ancestors 'self'; base-uri 'none'; form-action 'none'";

HttpReply text(int status, std::string_view body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, body};
}

HttpReply page() {
  return {200,
          {{"Content-Type", "text/html; charset=utf-8"},
           {"Content-Security-Policy", std::string(kPageSecurity)},
           {"X-Content-Type-Options", "nosniff"},
           // The page names the assets of this build; it must not outlive it.
           {"Cache-Control", "no-cache"}},
          pageHtml()};
}

std::optional<HttpReply> asset(std::string_view name) {
  for (const auto& a : assets()) {
    if (a.name != name) continue;
    // A year of caching works because the name carries the content's hash: changed content is
    // requested under a new name.
    return HttpReply{200,
                     {{"Content-Type", std::string(a.contentType)},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", "public, max-age=31536000, immutable"}},
                     a.body};
  }
  return std::nullopt;
}

Decision reply(HttpReply r) { return {false, std::move(r)}; }

bool admitted(const Options& options, const std::optional<std::string_view>& authValue) {
  if (options.authHeader.empty()) return true;
  if (!authValue) return false;
  return options.authToken.empty() || constantTimeEquals(*authValue, options.authToken);
}

}  // namespace

Decision decide(const Options& options, const HttpRequestInfo& request, bool clientsFull) {
  // A wrong token is answered as a missing one: nothing tells a guesser
  // how close it came.
  if (!admitted(options, request.authValue)) {
    HttpReply r = text(407, "407 Proxy Authentication Required\n");
    r.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"ttyd\"");
    return reply(std::move(r));
  }

  const size_t queryAt = request.target.find('?');
  const std::string_view path = request.target.substr(0, queryAt);
  const std::string_view query =
      queryAt == std::string_view::npos ? std::string_view() : request.target.substr(queryAt);
  const std::string& base = options.basePath;
  if (!path.starts_with(base)) return reply(text(404, "404 Not Found\n"));
  const std::string_view rest = path.substr(base.size());

  if (rest.empty()) {
    HttpReply r = text(302, "");
    r.headers.emplace_back("Location", base + "/" + std::string(query));
    return reply(std::move(r));
  }
  if (rest == "/") return reply(page());
  if (rest == "/token") {
    return reply({200, {{"Content-Type", "application/json"}}, R"({"token": ""})"});
  }
  if (rest == "/ws") {
    if (!request.websocketUpgrade)
      return reply(text(400, "400 Bad Request: expected a WebSocket\n"));
    if (!request.offersTtyProtocol) {
      return reply(text(400, "400 Bad Request: the WebSocket must offer the tty protocol\n"));
    }
    if (clientsFull) return reply(text(503, "503 Service Unavailable: too many clients\n"));
    return {true, {}};
  }
  if (rest.starts_with("/assets/")) {
    if (auto a = asset(rest.substr(8))) return reply(std::move(*a));
  }
  return reply(text(404, "404 Not Found\n"));
}

}  // namespace pb::term
