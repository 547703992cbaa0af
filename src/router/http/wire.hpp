// SPDX-License-Identifier: Apache-2.0
#pragma once
// Small pieces of the HTTP/1.1 text form shared by the server, the file
// responder and the proxy: header blocks, dates, host:port texts.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "router/http/headers.hpp"

namespace pb::http {

// "HTTP/1.1 200 OK\r\n" + fields + "\r\n". Line breaks inside values become
// blanks and fields with impossible names are left out, so no value taken from
// elsewhere can add a header or end the block early.
std::string formatHead(std::string_view firstLine, const Headers& headers);
std::string statusLine(int status);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t);
// httpDate of now, made once a second per thread: every answer carries one.
const std::string& currentHttpDate();
// Accepts that form plus the two obsolete ones HTTP/1.1 still allows.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// "host:port", "[v6]:port", ":port"; the port must be decimal (empty means 0).
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> splitHostPort(std::string_view address);
// The inverse, with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace pb::http
