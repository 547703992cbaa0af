// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reading a message body into the caller's buffer, for the server's request
// bodies and the proxy's upstream answers alike.

#include <poll.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <span>
#include <system_error>

namespace pb::http {

// A socket whose reads give up with "timed out" once nothing has arrived for
// LIMIT; the time counts from each read, so a slow but steady sender goes on.
// (Blocking socket reads ignore SO_RCVTIMEO, hence the wait of our own.)
template <class Socket>
class IdleLimitedReads {
 public:
  IdleLimitedReads(Socket& socket, std::chrono::milliseconds limit)
      : socket_(socket),
        limitMs_(static_cast<int>(std::clamp<int64_t>(limit.count(), 0, INT_MAX))) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&ready, 1, limitMs_);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Socket& socket_;
  const int limitMs_;
};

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
