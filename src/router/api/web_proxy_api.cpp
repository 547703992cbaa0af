// SPDX-License-Identifier: Apache-2.0
#include "router/api/web_proxy_api.hpp"

#include <optional>

#include "common/log.hpp"
#include "router/http/browser_guards.hpp"
#include "router/http/cookies.hpp"
#include "router/network/network.hpp"
#include "router/proxy/proxy.hpp"
#include "router/web/app_access.hpp"
#include "router/web/app_web_endpoints.hpp"
#include "router/web/web_proxy.hpp"

namespace pb::api {

namespace {

constexpr std::string_view kServiceUnavailable = "application web service unavailable";
constexpr std::string_view kProxyUnavailable = "application web proxy unavailable";

void proxyFailed(std::string_view appID, http::ResponseWriter& w, const Error& error) {
  PB_LOG("[pb] web proxy {}: {}", appID, error.message());
  http::writeTextError(w, 502, kProxyUnavailable);
}

bool validPort(int port) { return port > 0 && port <= 65535; }

// What every app proxy does: the panel's credentials and the app ports'
// session cookies are for the router, never for the app, and an app may not
// set such a cookie (cookies are shared by every port of a host). Nullopt
// when the app cannot be reached (the answer is then written) or the request
// was handed off to be served again.
std::optional<proxy::ProxyOptions> proxyToApp(RouterContext& context, const std::string& appID,
                                              bool sandboxed, http::ResponseWriter& w) {
  auto known = context.appWeb.findKnown(appID);
  // Working out where an app listens asks its namespace: not on a loop.
  if (!known && w.handOff()) return std::nullopt;
  const AppWebEndpoint endpoint = known ? std::move(*known) : context.appWeb.find(appID);
  if (!endpoint.reachable) {
    http::writeTextError(w, 502, kServiceUnavailable);
    return std::nullopt;
  }
  if (!validPort(endpoint.port)) {
    http::writeTextError(w, 502, kProxyUnavailable);
    return std::nullopt;
  }
  if (sandboxed) {
    w.header().add("Content-Security-Policy", "sandbox");
    w.header().set("X-Content-Type-Options", "nosniff");
  }
  proxy::ProxyOptions options;
  options.upstreamHost = endpoint.host;
  options.upstreamPort = static_cast<uint16_t>(endpoint.port);
  options.timeouts = {.answer = context.settings.httpAnswerTimeout,
                      .progress = context.settings.httpBodyTimeout};
  if (!endpoint.poolOwner.empty()) {
    options.pool = &context.appWeb.pool();
    options.poolOwner = endpoint.poolOwner;
  }
  options.editRequestHeaders = [](http::Headers& h) {
    h.remove("Authorization");
    http::removeCookies(h, kRouterCookiePrefix);
  };
  options.editResponseHeaders = [sandboxed](http::Headers& h) {
    http::removeSetCookies(h, kRouterCookiePrefix);
    // On an app page port the router's isolation fields are the only ones.
    if (!sandboxed) http::dropIsolationOverrides(h);
  };
  options.onError = [appID](http::ResponseWriter& out, const Error& error) {
    proxyFailed(appID, out, error);
  };
  return options;
}

}  // namespace

void handleAppWebProxy(RouterContext& context, WebProxySide side, http::Request& r,
                       http::ResponseWriter& w) {
  const std::string appID = webAppID(r.path());
  if (appID.empty() || !isCleanAppID(appID)) return http::writeNotFound(w);
  auto options = proxyToApp(context, appID, side == WebProxySide::Panel, w);
  if (!options) return;

  const std::string prefix = webPrefix(appID);
  // The raw path keeps the client's escapes; it starts with the prefix
  // unless the client escaped characters of the id itself.
  const std::string forwardedPath = r.rawPath().starts_with(prefix + "/") || r.rawPath() == prefix
                                        ? stripWebPrefix(r.rawPath(), prefix)
                                        : stripWebPrefix(http::escapePath(r.path()), prefix);
  options->target = forwardedPath + (r.rawQuery().empty() ? "" : "?" + r.rawQuery());
  // The hooks run after this handler returned: they keep their own copies.
  options->editRequestHeaders = [prefix,
                                 guard = std::move(options->editRequestHeaders)](http::Headers& h) {
    guard(h);
    h.set("X-Forwarded-Prefix", prefix);
    // Text rewriting needs the page as plain bytes.
    h.set("Accept-Encoding", "identity");
  };
  options->rewriteLocation = [prefix](std::string_view location) {
    return http::prefixLocation(location, prefix);
  };
  options->rewriteHtml = [prefix, forwardedPath](std::string page) -> Result<std::string> {
    return rewriteAppPage(std::move(page), prefix, forwardedPath);
  };
  proxy::reverseProxy(r, w, std::move(*options));
}

void handleAppRootAPIProxy(RouterContext& context, WebProxySide side, http::Request& r,
                           http::ResponseWriter& w) {
  const std::string appID = refererAppID(r.header("Referer"));
  if (appID.empty()) return http::writeNotFound(w);
  auto options = proxyToApp(context, appID, side == WebProxySide::Panel, w);
  if (!options) return;
  options->forwardedFor = false;
  proxy::reverseProxy(r, w, std::move(*options));
}

void handleAppOriginProxy(RouterContext& context, const std::string& appID, http::Request& r,
                          http::ResponseWriter& w) {
  auto options = proxyToApp(context, appID, false, w);
  if (options) proxy::reverseProxy(r, w, std::move(*options));
}

}  // namespace pb::api
