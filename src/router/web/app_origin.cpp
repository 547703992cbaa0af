// SPDX-License-Identifier: Apache-2.0
#include "router/web/app_origin.hpp"

#include "common/text.hpp"
#include "router/http/request.hpp"

namespace pb {

// Works out, from the text of a request alone, where a browser may be sent: which targets stay on
// this host, what a /web/ target becomes on an app's own origin, and how that origin is written.
// The raw path is preferred because it keeps the client's escapes; the decoded path, escaped
// again, is the fallback. Nothing here keeps state, and input that does not fit gives false, no
// value or "/".
bool isWebTarget(std::string_view target) { return target.starts_with("/web/"); }

bool isLocalTarget(std::string_view target) {
  // Browsers drop tabs and line ends from a URL before reading it, and take
  // a backslash for a slash.
  for (const char c : target) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and UTF-8 paths
    // would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return target.starts_with('/') && !target.starts_with("//") && !target.starts_with("/\\");
}

std::string webTarget(std::string_view rawPath, std::string_view path, std::string_view rawQuery) {
  std::string target = rawPath.starts_with("/web/") ? std::string(rawPath) : http::escapePath(path);
  if (!rawQuery.empty()) target += "?" + std::string(rawQuery);
  return target;
}

// With the prefix "/web/notes", "/web/notes/a%2Fb" and the query "x=1" give "/a%2Fb?x=1", and
// "/web/notes" alone gives "/".
std::string ownOriginTarget(std::string_view rawPath, std::string_view path,
                            std::string_view rawQuery, std::string_view prefix) {
  const auto underPrefix = [&](std::string_view p) -> std::optional<std::string> {
    if (!p.starts_with(prefix)) return std::nullopt;
    p.remove_prefix(prefix.size());
    // Keeps "/web/notes2" from passing as a path under "/web/notes": the rest, "2", does not begin
    // with a slash.
    if (!p.empty() && !p.starts_with('/')) return std::nullopt;
    std::string target = p.empty() ? "/" : std::string(p);
    // Cutting the prefix can expose another host: "/web/notes//host" leaves "//host", which is
    // refused here.
    if (!isLocalTarget(target)) return std::nullopt;
    return target;
  };
  std::string target = underPrefix(rawPath).value_or("");
  // underPrefix never yields an empty string, so empty means the raw path was refused.
  if (target.empty()) target = underPrefix(http::escapePath(path)).value_or("/");
  if (!rawQuery.empty()) target += "?" + std::string(rawQuery);
  return target;
}

bool isBrowserNavigation(std::string_view method, const http::Headers& headers) {
  if (method != "GET" && method != "HEAD") return false;
  for (const auto& accept : headers.values("Accept")) {
    if (text::lowerAscii(accept).find("text/html") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> originOnPort(std::string_view hostField, std::string_view port) {
  std::string_view host = hostField;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") !=
        std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    host = host.substr(0, host.find(':'));
    // Characters such as "@" or "/" would change which host the finished origin names.
    if (host.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
        std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (host.empty() || host == "[]") return std::nullopt;
  return "http://" + text::lowerAscii(host) + ":" + std::string(port);
}

}  // namespace pb
