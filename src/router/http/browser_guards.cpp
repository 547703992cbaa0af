// SPDX-License-Identifier: Apache-2.0
#include "router/http/browser_guards.hpp"

#include "common/text.hpp"
#include "router/http/proxy_rules.hpp"

namespace pb::http {

namespace {

// Judges by method, Host, Origin and Sec-Fetch-* whether a request comes from a page of another
// origin, and adds the answer fields that limit framing and reuse. crossOriginRefusal covers
// requests that may change state and crossOriginReadRefusal covers GET and HEAD; a GET with an
// Upgrade field falls under both. Each gives a reason or nullopt, and refuseCrossOrigin turns the
// first one's reason into a 403 before the wrapped handler can run. Nothing is remembered between
// requests.
bool mayChangeState(std::string_view method, const Headers& headers) {
  // Any Upgrade field counts, not only one that Connection names: a handler
  // that looks at Upgrade alone must not be reachable around this check.
  return (method != "GET" && method != "HEAD") || headers.has("Upgrade") ||
         !upgradeRequested(headers).empty();
}

}  // namespace

std::string ownOrigin(const Headers& headers) {
  return "http://" + text::lowerAscii(headers.get("Host"));
}

std::optional<std::string> crossOriginRefusal(std::string_view method, const Headers& headers) {
  if (!mayChangeState(method, headers)) return std::nullopt;
  const std::string own = ownOrigin(headers);
  // Each Origin field must match, so one foreign value among several is enough to refuse.
  for (const auto& origin : headers.values("Origin")) {
    if (origin == "null") {
      return "cross-origin request refused: a page without an origin (Origin: null) may not "
             "change anything here";
    }
    if (headers.get("Host").empty() || text::lowerAscii(origin) != own) {
      return "cross-origin request refused: a page of " + origin + " may not change anything on " +
             own;
    }
  }
  return std::nullopt;
}

std::optional<std::string> crossOriginReadRefusal(std::string_view method, const Headers& headers) {
  if (method != "GET" && method != "HEAD") return std::nullopt;
  const std::string own = ownOrigin(headers);
  const std::string site = text::lowerAscii(headers.get("Sec-Fetch-Site"));
  const bool topLevelNavigation = text::lowerAscii(headers.get("Sec-Fetch-Mode")) == "navigate" &&
                                  text::lowerAscii(headers.get("Sec-Fetch-Dest")) == "document";
  // A frame navigates too, but its Sec-Fetch-Dest is not "document", so it is refused here. This
  // test stands beside the Origin one because browsers leave Origin out of many plain GETs. A
  // missing Sec-Fetch-Site goes on to the loop below.
  if ((site == "same-site" || site == "cross-site") && !topLevelNavigation) {
    return "cross-origin request refused: a page of another origin may not read or frame " + own;
  }
  for (const auto& origin : headers.values("Origin")) {
    if (origin == "null" || headers.get("Host").empty() || text::lowerAscii(origin) != own) {
      return "cross-origin request refused: a page of " + origin + " may not read " + own;
    }
  }
  return std::nullopt;
}

void addAppPageIsolation(Headers& answer, const std::optional<std::string>& panelOrigin) {
  constexpr std::string_view kOwnFrames = "frame-ancestors 'self'";
  if (panelOrigin) {
    std::string policy;
    policy.reserve(kOwnFrames.size() + 1 + panelOrigin->size());
    policy.append(kOwnFrames).append(" ").append(*panelOrigin);
    answer.add("Content-Security-Policy", policy);
  } else {
    answer.add("Content-Security-Policy", kOwnFrames);
  }
  answer.add("Cross-Origin-Resource-Policy", "same-origin");
  answer.add("Cross-Origin-Opener-Policy", "same-origin");
}

// Call this before addAppPageIsolation when both work on the same Headers, or it removes the
// fields just added. Content-Security-Policy stays, since browsers enforce several policies
// together.
void dropIsolationOverrides(Headers& appAnswer) {
  appAnswer.remove("Cross-Origin-Resource-Policy");
  appAnswer.remove("Cross-Origin-Opener-Policy");
}

Handler refuseCrossOrigin(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    if (auto reason = crossOriginRefusal(r.method(), r.headers())) {
      return writeTextError(w, 403, *reason);
    }
    next(r, w);
  };
}

Handler denyFraming(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    // Added before the handler runs: ConnectionWriter copies the fields when the status is
    // written, so later additions would not reach the client.
    w.header().add("X-Frame-Options", "DENY");
    w.header().add("Content-Security-Policy", "frame-ancestors 'none'");
    next(r, w);
  };
}

}  // namespace pb::http
