// SPDX-License-Identifier: Apache-2.0
#include "router/http/auth.hpp"

#include "common/secret.hpp"
#include "common/text.hpp"

namespace pb::http {

namespace {
// Checks HTTP Basic credentials in front of another handler. requireBasicAuth wraps that handler,
// basicAuthorized decides on each request, and parseBasicAuth with decodeBase64 turns the
// Authorization field into user and password. Readable credentials first need a turn from the
// throttle; only then are they compared, and the outcome is reported to the throttle under the
// same remote address. The answer has three values: true runs the wrapped handler, false gives a
// 401, and nullopt means the request was handed off, so nothing may be written.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // The length is checked after line breaks are gone. Empty text passes and decodes to an empty
  // string.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    unsigned int group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      int v;
      if (c == '=') {
        // Padding only at the end of the last group, at most two.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        v = 0;
      } else {
        // Once a "=" was seen, no digit may follow in the group: "TQ=A" fails here.
        if (pad > 0) return std::nullopt;
        v = base64Value(c);
        if (v < 0) return std::nullopt;
      }
      // Each character adds six bits, padding adds zeros. "TWE=" gives 19, 22, 4, 0, which are the
      // bytes 4D 61 00; with one pad the last is dropped and "Ma" remains.
      group = (group << 6) | static_cast<unsigned int>(v);
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::optional<BasicCredentials> parseBasicAuth(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Basic ";
  if (authorization.size() < kPrefix.size() ||
      !text::equalsIgnoreCase(authorization.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = decodeBase64(authorization.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // A password may hold colons, a user name may not: "a:b:c" gives user "a" and password "b:c".
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::optional<bool> basicAuthorized(const Request& r, ResponseWriter& w, std::string_view user,
                                    std::string_view password, LoginThrottle& throttle) {
  // A request without credentials is no guess (a browser asks that way
  // first), so only those with credentials count and wait.
  const auto creds = parseBasicAuth(r.header("Authorization"));
  if (!creds) return false;
  const std::string address = r.remoteIp();
  switch (throttle.tryTurn(address)) {
    case LoginThrottle::Turn::Now:
      break;
    case LoginThrottle::Turn::Refused:
      return false;
    case LoginThrottle::Turn::Later:
      // A writer that cannot hand off, such as one that sends directly, returns false, and the
      // wait for the turn then happens on this thread.
      if (w.handOff()) return std::nullopt;
      if (!throttle.awaitTurn(address)) return false;
      break;
  }
  // Both comparisons always run, so a right user name does not answer faster.
  const bool userOk = constantTimeEquals(creds->user, user);
  const bool passOk = constantTimeEquals(creds->password, password);
  // Without the last test, an empty password sent against an empty configured one would match.
  const bool ok = userOk && passOk && !password.empty();
  if (ok) {
    throttle.succeeded(address);
  } else {
    throttle.failed(address);
  }
  return ok;
}

Handler requireBasicAuth(Handler next, std::string user, std::string password,
                         std::shared_ptr<LoginThrottle> throttle) {
  // The handler holds the throttle by shared pointer, so the requests it serves count in one
  // place.
  if (!throttle) throttle = std::make_shared<LoginThrottle>();
  return [next = std::move(next), user = std::move(user), password = std::move(password),
          throttle = std::move(throttle)](Request& r, ResponseWriter& w) {
    const auto authorized = basicAuthorized(r, w, user, password, *throttle);
    if (!authorized) return;
    if (!*authorized) {
      w.header().set("WWW-Authenticate", "Basic realm=\"Proofbed\"");
      writeTextError(w, 401, "Unauthorized");
      return;
    }
    next(r, w);
  };
}

}  // namespace pb::http
