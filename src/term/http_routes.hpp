// SPDX-License-Identifier: Apache-2.0
#pragma once
// What pb-term answers to an HTTP request, decided without a socket. Under
// the base path B: "B" redirects to "B/", "B/" is the page, "B/token" the
// (always empty) token, "B/ws" the terminal's WebSocket and "B/assets/<name>"
// the page's scripts and styles; everything else is 404. A request without
// the auth header, or with another value than the token, is refused first.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/options.hpp"

namespace pb::term {

struct HttpRequestInfo {
  std::string_view method;
  std::string_view target;                    // path and query as sent
  std::optional<std::string_view> authValue;  // the --auth-header field, if sent
  bool websocketUpgrade = false;
  bool offersTtyProtocol = false;  // "tty" among Sec-WebSocket-Protocol
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;  // static text: the page, an asset or a fixed message
};

struct Decision {
  bool acceptWebSocket = false;
  HttpReply reply;  // when not accepting
};

// clientsFull: --max-clients terminals are already open.
Decision decide(const Options& options, const HttpRequestInfo& request, bool clientsFull);

}  // namespace pb::term
