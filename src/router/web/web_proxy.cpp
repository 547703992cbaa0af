// SPDX-License-Identifier: Apache-2.0
#include "router/web/web_proxy.hpp"

#include <cctype>

#include "common/text.hpp"
#include "router/apps/options.hpp"
#include "router/http/request.hpp"
#include "router/network/network.hpp"
#include "router/sys/netns_addresses.hpp"

namespace pb {

namespace {

// Helpers for serving an app under /web/<id>: they read its port and entry path from its options
// and its address from its namespace, take app ids out of paths and referers, and rewrite HTML so
// that root-relative links stay under the prefix. refererAppID chains urlPath and webAppID, and
// rewriteAppPage gets its base directory from pageDirectory. No state is kept between calls.
// replaceAll goes on behind the text it inserted, so a replacement that contains the search text
// is not replaced again and the loop ends.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

constexpr std::string_view kDashboardConfig = "__METACUBEXD_CONFIG__";

}  // namespace

// Options that cannot be loaded leave the recorded port and the default path. When several options
// match, the last one in the list wins.
AppWebConfig appWebConfig(const std::string& appsDir, const InstalledApp& app) {
  AppWebConfig config;
  config.port = app.Port;
  const auto loaded = loadAppOptions(appsDir, app);
  if (!loaded) return config;
  for (const auto& option : loaded->options) {
    if (option.AttrName == "APP_WEB_LOGIN_URI" && option.Value.starts_with('/')) {
      config.path = option.Value;
    } else if (option.AttrName == "APP_PORT_WEB" || option.AttrName == "PORT") {
      const auto port = parseDecimalInt(option.Value);
      // The range is tested before the cast, so an oversized number is ignored rather than cut
      // down. Zero and negative ports pass here; AppWebEndpoints::lookup treats them as
      // unreachable.
      if (port && *port >= INT32_MIN && *port <= INT32_MAX) config.port = static_cast<int>(*port);
    }
  }
  return config;
}

std::string lookupAppIP(const std::string& appID) {
  const auto addresses = namespaceIPv4Addresses(namespaceName(appID));
  if (!addresses) return "";
  for (const auto& address : *addresses) {
    if (address != "127.0.0.1") return address;
  }
  return "";
}

std::string webPrefix(std::string_view appID) { return "/web/" + std::string(appID); }

std::string webAppID(std::string_view path) {
  constexpr std::string_view root = "/web/";
  if (!path.starts_with(root)) return "";
  path.remove_prefix(root.size());
  // Without a further slash the whole rest is the id: "/web/a/x" and "/web/a" both give "a", and
  // "/web/" gives an empty one.
  return std::string(path.substr(0, path.find('/')));
}

std::optional<std::string> urlPath(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  // A scheme is letters (then letters, digits, "+-.") before the first ":".
  const auto colon = url.find(':');
  // Only a colon ahead of the first slash can end a scheme; in "/a:b" it is part of the path.
  if (colon != std::string_view::npos && colon > 0 && url.find('/') > colon) {
    const std::string_view scheme = url.substr(0, colon);
    const bool isScheme = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                          scheme.find_first_not_of(
                              "abcdefghijklmnopqrstuvwxyz"
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == std::string_view::npos;
    if (!isScheme) return std::nullopt;
    url.remove_prefix(colon + 1);
  }
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    const auto slash = url.find('/');
    // A host with no slash after it has no path, so the result is empty.
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  return http::percentDecode(url, false);
}

std::string refererAppID(std::string_view referer) {
  const auto path = urlPath(referer);
  return path ? webAppID(*path) : "";
}

// PREFIX is compared as plain text and comes without a trailing slash, as webPrefix builds it:
// "/web/a/x" becomes "/x" and "/web/a" becomes "/".
std::string stripWebPrefix(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return path.empty() ? "/" : std::string(path);
}

// Drops the leading slash because the caller adds its own: "/ui/index.html" and "/ui/" give "ui/",
// and "/index.html" gives an empty string.
std::string pageDirectory(std::string_view forwardedPath) {
  std::string_view rest = forwardedPath;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (!rest.ends_with('/')) {
    const auto slash = rest.rfind('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash + 1);
  }
  // The directory comes from the client's URL and lands inside an attribute
  // and a script string: characters that could end either are %-escaped,
  // which names the same path.
  std::string out;
  for (const char c : rest) {
    if (std::string_view("\"'<>\\` ").find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string rewriteAppPage(std::string page, std::string_view prefix,
                           std::string_view forwardedPath) {
  const std::string p(prefix);
  // Checked before anything is inserted. A page with a base of its own keeps it, though a
  // root-relative href in it gets the prefix below like any other.
  const bool hadBase = text::lowerAscii(page).find("<base ") != std::string::npos;
  replaceAll(page, "src=\"/", "src=\"" + p + "/");
  replaceAll(page, "href=\"/", "href=\"" + p + "/");
  if (!hadBase) {
    // For prefix "/web/a" and forwarded path "/ui/index.html" the base is "/web/a/ui/". It is
    // inserted after the href replacement above, which would otherwise prefix it a second time.
    const std::string base = p + "/" + pageDirectory(forwardedPath);
    // Lowering ASCII letters keeps the length, so an offset found in the lowered copy fits the
    // page itself; 6 is the length of "<head>".
    if (const auto head = text::lowerAscii(page).find("<head>"); head != std::string::npos) {
      page.insert(head + 6, "<base href=\"" + base + "\">");
    }
    replaceAll(page, "baseURL:\"./\"", "baseURL:\"" + base + "\"");
  }
  if (page.find(kDashboardConfig) != std::string::npos) {
    if (const auto end = text::lowerAscii(page).find("</head>"); end != std::string::npos) {
      // For prefix "/web/a" the script sets the backend URL to the page's origin followed by
      // "/web/a". An existing config object is kept and only this field is set. The doubled braces
      // are fmt's escape for single ones.
      page.insert(end,
                  fmt::format("<script>window.{0}=window.{0}||{{}};window.{0}.defaultBackendURL="
                              "window.location.origin+\"{1}\";</script>",
                              kDashboardConfig, p));
    }
  }
  return page;
}

}  // namespace pb
