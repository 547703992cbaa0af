// SPDX-License-Identifier: Apache-2.0
// A request head as the server reads it: the parser, then the request's
// views of target, path and query.
#include <boost/beast/core/flat_buffer.hpp>

#include "fuzz_target.hpp"
#include "router/http/connection.hpp"

PB_FUZZ_TARGET(http_head) {
  pb::http::RequestParser parser;
  parser.header_limit(64 << 10);
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  try {
    parser.put(boost::asio::buffer(data, size), ec);
  } catch (const std::length_error&) {
    return 0;  // the server answers these 431
  }
  if (ec || !parser.is_header_done()) return 0;
  auto& msg = parser.get();
  pb::http::Headers headers;
  for (const auto& field : msg) {
    headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  auto request =
      pb::http::Request::create(std::string(msg.method_string()), std::string(msg.target()),
                                std::move(headers), "192.0.2.1:1", nullptr, msg.version());
  if (request) {
    (void)request->query("id");
    (void)request->remoteIp();
    (void)request->hasBody();
  }
  return 0;
}
