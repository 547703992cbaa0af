#pragma once
// Reading a message body into the caller's buffer, for the server's request
// bodies and the proxy's upstream answers alike.

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <span>

namespace pb::http {

// One read of body bytes into OUT through a buffer_body parser; gives how
// many arrived (0 is possible before the body ends). Beast's "need buffer"
// only says OUT is full and is not an error.
template <class Stream, class Parser>
size_t readBodyInto(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                    std::span<char> out, boost::beast::error_code& ec) {
  auto& body = parser.get().body();
  body.data = out.data();
  body.size = out.size();
  body.more = true;
  boost::beast::http::read_some(stream, buffer, parser, ec);
  if (ec == boost::beast::http::error::need_buffer) ec = {};
  return out.size() - body.size;
}

}  // namespace pb::http
