#include "router/http/server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "router/http/connection.hpp"
#include "router/http/wire.hpp"

namespace pb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Server::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Handler handler;
  ServerOptions options;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::set<int> open;  // sockets of live connections, cut on shutdown
};

namespace {

// A request body the handler left unread is skipped up to this size to keep
// the connection; beyond it the connection is closed instead.
constexpr size_t kDrainLimit = 256 << 10;

void answerAndClose(tcp::socket& socket, int status, std::string_view text) {
  const std::string head =
      statusLine(status) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  (void)sendAll(socket, {head, text});
}

// Closing with unread input makes the kernel reset the connection, and the
// client may then lose the answer it has not read yet. So: stop sending, then
// swallow what still arrives for a short while.
void lingeringClose(tcp::socket& socket) {
  const int fd = socket.native_handle();
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char scratch[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0) return;
  }
}

constexpr size_t kReadBufferBytes = 64 * 1024;

void serveConnection(const std::shared_ptr<Server::Impl>& impl, tcp::socket socket) {
  const int fd = socket.native_handle();
  bool forgotten = false;
  auto forget = [&] {
    if (forgotten) return;
    forgotten = true;
    std::lock_guard lock(impl->mutex);
    impl->open.erase(fd);
  };
  std::string remote;
  {
    beast::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (!ec) remote = joinHostPort(ep.address().to_string(), ep.port());
  }

  beast::flat_buffer buffer;
  // Reads take whatever room the buffer has, at least 512 bytes: without
  // room reserved up front a 100 MiB upload arrives in 200 000 small reads.
  buffer.reserve(kReadBufferBytes);
  for (;;) {
    RequestParser parser;
    parser.header_limit(impl->options.maxHeaderBytes);
    parser.body_limit(boost::none);
    beast::error_code ec;
    try {
      bhttp::read_header(socket, buffer, parser, ec);
    } catch (const std::length_error&) {
      // The parser keeps one field in at most 64 KiB; a longer one is answered
      // like an oversized header block rather than taking the process down.
      ec = bhttp::error::header_limit;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        answerAndClose(socket, 431, "431 Request Header Fields Too Large");
        lingeringClose(socket);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        answerAndClose(socket, 400, "400 Bad Request");
        lingeringClose(socket);
      }
      break;
    }
    auto& msg = parser.get();
    Headers headers;
    for (const auto& field : msg) {
      headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    const bool expectContinue =
        msg.version() >= 11 && equalsIgnoreCase(headers.get("Expect"), "100-continue");
    ConnectionWriter writer(socket, buffer, msg.method() == bhttp::verb::head, msg.version(),
                            msg.keep_alive(), forget);
    auto ownedBody =
        std::make_unique<ConnectionBody>(socket, buffer, parser, writer, expectContinue);
    ConnectionBody* body = ownedBody.get();
    auto request = Request::create(std::string(msg.method_string()), std::string(msg.target()),
                                   std::move(headers), remote, std::move(ownedBody), msg.version());
    if (!request) {
      answerAndClose(socket, 400, "400 Bad Request");
      lingeringClose(socket);
      break;
    }

    try {
      impl->handler(*request, writer);
    } catch (const std::exception& e) {
      // A bug in one handler costs its own connection, never the process.
      PB_LOG("http: panic serving {}: {}", remote, e.what());
      break;
    } catch (...) {
      PB_LOG("http: panic serving {}", remote);
      break;
    }
    if (writer.hijacked()) return;

    if (!body->finished()) {
      if (request->bodyTooLarge() || body->failed() || body->waitingForContinue()) {
        writer.mustClose();
      } else {
        char scratch[16384];
        size_t skipped = 0;
        while (!body->finished() && skipped <= kDrainLimit) {
          auto got = body->read(scratch);
          if (!got) break;
          skipped += *got;
        }
        if (!body->finished()) writer.mustClose();
      }
    }
    writer.finish();
    if (!writer.keepAlive()) {
      if (!body->failed()) lingeringClose(socket);
      break;
    }
  }
  forget();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(std::string_view address, Handler handler,
                                               ServerOptions options) {
  auto hostPort = splitHostPort(address);
  if (!hostPort) return std::unexpected(hostPort.error().wrap("listen tcp"));
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;

  beast::error_code ec;
  asio::ip::address ip = asio::ip::address_v4::any();
  if (!hostPort->host.empty()) {
    ip = asio::ip::make_address(hostPort->host, ec);
    if (ec) {
      tcp::resolver resolver(impl->ioc);
      auto results = resolver.resolve(hostPort->host, "", ec);
      if (ec || results.empty()) {
        return failf("listen tcp: lookup {}: no such host", hostPort->host);
      }
      ip = results.begin()->endpoint().address();
    }
  }
  const tcp::endpoint endpoint(ip, hostPort->port);
  auto& acceptor = impl->acceptor;
  const auto osText = [](const beast::error_code& e) {
    return e.category() == boost::system::system_category() ? errnoText(e.value()) : e.message();
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failf("listen tcp {}: socket: {}", address, osText(ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failf("listen tcp {}: bind: {}", address, osText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("listen tcp {}: listen: {}", address, osText(ec));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { shutdown(); }

uint16_t Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Status Server::run() {
  auto delay = std::chrono::milliseconds(0);
  while (!impl_->stopping) {
    tcp::socket socket(impl_->ioc);
    beast::error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (impl_->stopping) break;
    if (ec) {
      if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) {
        return failf("accept: {}", ec.message());
      }
      // Running out of descriptors and the like pass; back off and retry.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      PB_LOG("http: Accept error: {}; retrying in {}ms", ec.message(), delay.count());
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    // Answers go out as head and body in separate writes; without this the
    // second waits for the client's delayed acknowledgement (about 40 ms).
    socket.set_option(tcp::no_delay(true), ec);
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(impl_->mutex);
      impl_->open.insert(fd);
    }
    try {
      std::thread([impl = impl_](tcp::socket s) { serveConnection(impl, std::move(s)); },
                  std::move(socket))
          .detach();
    } catch (const std::system_error& e) {
      PB_LOG("http: cannot start a connection thread: {}", e.what());
      std::lock_guard lock(impl_->mutex);
      impl_->open.erase(fd);
    }
  }
  beast::error_code ec;
  impl_->acceptor.close(ec);
  return {};
}

void Server::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  std::lock_guard lock(impl_->mutex);
  for (const int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
}

Status serve(std::string_view address, Handler handler, ServerOptions options) {
  auto server = Server::listen(address, std::move(handler), options);
  if (!server) return std::unexpected(server.error());
  return (*server)->run();
}

}  // namespace pb::http
