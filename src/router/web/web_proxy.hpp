// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where an app's own web interface listens, and how its answers are changed
// so that an interface written for the root of its own server keeps working
// under /web/<id>. Everything but the namespace query is a pure function.

#include <optional>
#include <string>
#include <string_view>

#include "router/apps/installed_app.hpp"

namespace pb {

struct AppWebConfig {
  int port = 0;
  std::string path = "/";
};

// Registry port and "/", overridden in option order by APP_PORT_WEB / PORT
// (integers) and APP_WEB_LOGIN_URI (paths starting with "/").
AppWebConfig appWebConfig(const std::string& appsDir, const InstalledApp& app);

// The first IPv4 address other than 127.0.0.1 in the app's namespace, asked
// afresh each time (the proxy keeps it per run: app_web_endpoints.hpp); ""
// when it cannot be told.
std::string lookupAppIP(const std::string& appID);

// "/web/<id>".
std::string webPrefix(std::string_view appID);
// The text after "/web/" up to the next "/" of a path ("" when the path is
// not under /web/).
std::string webAppID(std::string_view path);
// The decoded path of a URL, absolute or not ("http://h/web/a/?q" →
// "/web/a/"); nullopt when the text is not a URL.
std::optional<std::string> urlPath(std::string_view url);
// The app whose page under /web/<id>/ a Referer names; "" when it names none.
std::string refererAppID(std::string_view referer);
// The request path with the prefix taken off its start; "" becomes "/".
std::string stripWebPrefix(std::string_view path, std::string_view prefix);
// The directory of a forwarded path without its leading "/": "/ui/index.html"
// → "ui/", "/ui/" → "ui/", "/index.html" → "".
std::string pageDirectory(std::string_view forwardedPath);

// The page rewriting of the web proxy: root-relative src and href get the
// prefix, a page without a base element gets one naming its directory under
// the prefix, and a known dashboard is told where its backend lives.
std::string rewriteAppPage(std::string page, std::string_view prefix,
                           std::string_view forwardedPath);

}  // namespace pb
