// SPDX-License-Identifier: Apache-2.0
#pragma once
// A client connection lent to an asynchronous exchange (the app proxy): the
// exchange reads the request body and writes the answer itself, on the
// connection's event loop, and gives the connection back when it is done.
// While lent, the connection keeps its place in the budget.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <functional>
#include <memory>

#include "router/http/connection.hpp"
#include "router/http/headers.hpp"

namespace pb::http {

// How an exchange leaves the connection: ready for the next request, closed
// after its answer, or cut (reset) so the client sees an unfinished answer
// as lost rather than as complete.
enum class ClientEnding { Keep, Close, Cut };

class ClientStream {
 public:
  using Release = std::function<void(ClientEnding)>;

  // `owner` keeps the socket, buffer and parser alive as long as the stream:
  // an operation the exchange still has pending on them when it gives the
  // connection back completes (cancelled) only later.
  ClientStream(std::shared_ptr<void> owner, boost::asio::ip::tcp::socket& socket,
               boost::beast::flat_buffer& buffer, RequestParser& parser, Release release)
      : owner_(std::move(owner)),
        socket_(socket),
        buffer_(buffer),
        parser_(parser),
        release_(std::move(release)) {}
  // A stream dropped without an ending cuts the connection.
  ~ClientStream() { release(ClientEnding::Cut); }
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Touched on the connection's loop only.
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // What arrived beyond the request head; the parser reads the body from it first.
  boost::beast::flat_buffer& buffer() { return buffer_; }
  // The request's parser, its head complete.
  RequestParser& parser() { return parser_; }

  bool expectContinue = false;  // the client waits for "100 Continue" before its body
  bool headRequest = false;
  int version = 11;
  bool keepAlive = false;  // the client allows another request after this one
  // The fields the handler set for the answer before lending the connection.
  Headers answerHeaders;

  // Gives the connection back; only the first call counts.
  void release(ClientEnding ending) {
    if (auto done = std::exchange(release_, nullptr)) done(ending);
  }

 private:
  std::shared_ptr<void> owner_;
  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  Release release_;
};

}  // namespace pb::http
