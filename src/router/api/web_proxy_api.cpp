#include "router/api/web_proxy_api.hpp"

#include "common/log.hpp"
#include "router/http/proxy.hpp"
#include "router/network/network.hpp"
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

void handleAppWebProxy(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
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
    // The panel's credentials are for the router, never for the app.
    h.remove("Authorization");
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
  http::reverseProxy(r, w, options);
}

void handleAppRootAPIProxy(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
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
  options.editRequestHeaders = [](http::Headers& h) { h.remove("Authorization"); };
  options.onError = [&appID](http::ResponseWriter& out, const Error& error) {
    proxyFailed(appID, out, error);
  };
  http::reverseProxy(r, w, options);
}

}  // namespace

void registerWebProxyRoutes(http::Mux& mux, RouterContext& context) {
  const http::RouteOptions unlimited{.bodyLimit = http::kNoBodyLimit};
  auto web = [&context](http::Request& r, http::ResponseWriter& w) {
    handleAppWebProxy(context, r, w);
  };
  auto rootAPI = [&context](http::Request& r, http::ResponseWriter& w) {
    handleAppRootAPIProxy(context, r, w);
  };
  mux.handle("/web/", web, unlimited);
  mux.handle("/api/", rootAPI, unlimited);
  mux.handle("/api", rootAPI, unlimited);
}

}  // namespace pb::api
