#include "router/api/web_proxy_api.hpp"

#include "common/log.hpp"
#include "router/http/cookies.hpp"
#include "router/http/proxy.hpp"
#include "router/network/network.hpp"
#include "router/web/app_access.hpp"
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

// What both proxies do on either port: the panel's credentials and the app
// listener's session cookie are for the router, never for the app, and an
// app may not set that cookie (cookies are shared by every port of a host).
void guardRouterCredentials(WebProxySide side, http::ResponseWriter& w,
                            http::ProxyOptions& options) {
  if (side == WebProxySide::Panel) {
    w.header().add("Content-Security-Policy", "sandbox");
    w.header().set("X-Content-Type-Options", "nosniff");
  }
  auto editRequest = std::move(options.editRequestHeaders);
  options.editRequestHeaders = [editRequest = std::move(editRequest)](http::Headers& h) {
    if (editRequest) editRequest(h);
    h.remove("Authorization");
    http::removeCookie(h, kSessionCookie);
  };
  options.editResponseHeaders = [](http::Headers& h) { http::removeSetCookie(h, kSessionCookie); };
}

}  // namespace

void handleAppWebProxy(RouterContext& context, WebProxySide side, http::Request& r,
                       http::ResponseWriter& w) {
  const std::string appID = webAppID(r.path());
  if (appID.empty() || !isCleanAppID(appID)) return http::writeNotFound(w);
  const AppWebEndpoint endpoint = appWebEndpoint(context, appID);
  if (!endpoint.reachable) return http::writeTextError(w, 502, kServiceUnavailable);
  if (!validPort(endpoint.port)) return http::writeTextError(w, 502, kProxyUnavailable);

  const std::string prefix = webPrefix(appID);
  // The raw path keeps the client's escapes; it starts with the prefix
  // unless the client escaped characters of the id itself.
  const std::string forwardedPath = r.rawPath().starts_with(prefix + "/") || r.rawPath() == prefix
                                        ? stripWebPrefix(r.rawPath(), prefix)
                                        : stripWebPrefix(http::escapePath(r.path()), prefix);

  http::ProxyOptions options;
  options.upstreamHost = endpoint.host;
  options.upstreamPort = static_cast<uint16_t>(endpoint.port);
  options.target = forwardedPath + (r.rawQuery().empty() ? "" : "?" + r.rawQuery());
  options.editRequestHeaders = [&prefix](http::Headers& h) {
    h.set("X-Forwarded-Prefix", prefix);
    // Text rewriting needs the page as plain bytes.
    h.set("Accept-Encoding", "identity");
  };
  options.rewriteLocation = [&prefix](std::string_view location) {
    return http::prefixLocation(location, prefix);
  };
  options.rewriteHtml = [&prefix, &forwardedPath](std::string page) -> Result<std::string> {
    return rewriteAppPage(std::move(page), prefix, forwardedPath);
  };
  options.onError = [&appID](http::ResponseWriter& out, const Error& error) {
    proxyFailed(appID, out, error);
  };
  guardRouterCredentials(side, w, options);
  http::reverseProxy(r, w, options);
}

void handleAppRootAPIProxy(RouterContext& context, WebProxySide side, http::Request& r,
                           http::ResponseWriter& w) {
  const auto refererPath = urlPath(r.header("Referer"));
  if (!refererPath || !refererPath->starts_with("/web/")) return http::writeNotFound(w);
  const std::string appID = webAppID(*refererPath);
  if (appID.empty()) return http::writeNotFound(w);
  const AppWebEndpoint endpoint = appWebEndpoint(context, appID);
  if (!endpoint.reachable) return http::writeTextError(w, 502, kServiceUnavailable);
  if (!validPort(endpoint.port)) return http::writeTextError(w, 502, kProxyUnavailable);

  http::ProxyOptions options;
  options.upstreamHost = endpoint.host;
  options.upstreamPort = static_cast<uint16_t>(endpoint.port);
  options.forwardedFor = false;
  options.onError = [&appID](http::ResponseWriter& out, const Error& error) {
    proxyFailed(appID, out, error);
  };
  guardRouterCredentials(side, w, options);
  http::reverseProxy(r, w, options);
}

}  // namespace pb::api
