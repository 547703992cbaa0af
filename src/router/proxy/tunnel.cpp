// SPDX-License-Identifier: Apache-2.0
#include "router/proxy/tunnel.hpp"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace pb::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Keeps itself alive through the shared pointer each pending handler captures. Every direction
// alternates between one read and one write, so its buffer is never refilled while still being
// sent.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(std::unique_ptr<http::ClientStream> client, tcp::socket upstream,
         std::chrono::milliseconds writeLimit)
      : client_(std::move(client)),
        upstream_(std::move(upstream)),
        writeLimit_(writeLimit),
        toUpstream_(client_->socket(), upstream_),
        toClient_(upstream_, client_->socket()) {}

  void start(std::string toClient, std::string toUpstream) {
    toClient_.pending = std::move(toClient);
    toUpstream_.pending = std::move(toUpstream);
    // A direction with bytes left over writes them first and starts reading only when that write
    // completes, which keeps the stream in order.
    for (Direction* d : {&toClient_, &toUpstream_}) {
      if (d->pending.empty()) {
        read(*d);
      } else {
        write(*d, asio::buffer(d->pending));
      }
    }
  }

 private:
  struct Direction {
    Direction(tcp::socket& source, tcp::socket& sink)
        : from(source), to(sink), writeTimer(sink.get_executor()) {}
    tcp::socket& from;
    tcp::socket& to;
    std::string pending;
    std::array<char, 16384> buffer{};
    asio::steady_timer writeTimer;
    bool ended = false;
  };

  void read(Direction& d) {
    d.from.async_read_some(asio::buffer(d.buffer),
                           [self = shared_from_this(), &d](error_code ec, size_t n) {
                             if (self->over_) return;
                             // An orderly end closes just this direction, while any other read
                             // error cuts the whole tunnel.
                             if (ec == asio::error::eof) return self->passEnd(d);
                             if (ec) return self->finish(http::ClientEnding::Cut);
                             self->write(d, asio::buffer(d.buffer.data(), n));
                           });
  }

  void write(Direction& d, asio::const_buffer data) {
    // Only writes are timed, so a silent peer never ends the tunnel.
    d.writeTimer.expires_after(writeLimit_);
    d.writeTimer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && !self->over_) self->finish(http::ClientEnding::Cut);
    });
    asio::async_write(d.to, data, [self = shared_from_this(), &d](error_code ec, size_t) {
      d.writeTimer.cancel();
      if (self->over_) return;
      if (ec) return self->finish(http::ClientEnding::Cut);
      // The write refers to this string's memory without copying it, so it may be emptied only
      // after completion.
      d.pending.clear();
      self->read(d);
    });
  }

  // One side has said all it will: the other is told, and may still talk.
  void passEnd(Direction& d) {
    error_code ignored;
    // If the client ends first, the upstream sees end of stream but can go on answering, until its
    // own end sets the second flag.
    d.to.shutdown(tcp::socket::shutdown_send, ignored);
    d.ended = true;
    if (toClient_.ended && toUpstream_.ended) finish(http::ClientEnding::Close);
  }

  void finish(http::ClientEnding ending) {
    // Set before the cancellations, because the handlers they wake still run later and must return
    // without finishing again.
    over_ = true;
    toClient_.writeTimer.cancel();
    toUpstream_.writeTimer.cancel();
    error_code ignored;
    upstream_.close(ignored);
    // The client socket is cancelled but not closed, since release decides what becomes of it.
    client_->socket().cancel(ignored);
    client_->release(ending);
  }

  std::unique_ptr<http::ClientStream> client_;
  tcp::socket upstream_;
  const std::chrono::milliseconds writeLimit_;
  // Both directions hold references to the sockets, so they must be declared after them.
  Direction toUpstream_;
  Direction toClient_;
  bool over_ = false;
};

}  // namespace

void startTunnel(std::unique_ptr<http::ClientStream> client, tcp::socket upstream,
                 std::string toClient, std::string toUpstream,
                 std::chrono::milliseconds writeLimit) {
  // The start is separate from the constructor because shared_from_this needs an owning shared
  // pointer first.
  std::make_shared<Tunnel>(std::move(client), std::move(upstream), writeLimit)
      ->start(std::move(toClient), std::move(toUpstream));
}

}  // namespace pb::proxy
