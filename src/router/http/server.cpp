#include "router/http/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"
#include "router/http/body_read.hpp"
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

// Small answers are collected up to this size so they go out with a length.
constexpr size_t kSmallAnswer = 4096;
// A request body the handler left unread is skipped up to this size to keep
// the connection; beyond it the connection is closed instead.
constexpr size_t kDrainLimit = 256 << 10;

Status sendAll(tcp::socket& socket, std::initializer_list<std::string_view> parts) {
  std::vector<asio::const_buffer> buffers;
  for (auto part : parts) {
    if (!part.empty()) buffers.emplace_back(part.data(), part.size());
  }
  beast::error_code ec;
  asio::write(socket, buffers, ec);
  if (ec) return failf("write: {}", ec.message());
  return {};
}

class ConnectionWriter final : public ResponseWriter {
 public:
  ConnectionWriter(tcp::socket& socket, beast::flat_buffer& buffer, bool head, int version,
                   bool keepAlive, std::function<void()> forget)
      : socket_(socket),
        buffer_(buffer),
        head_(head),
        version_(version),
        close_(!keepAlive),
        forget_(std::move(forget)) {}

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (wroteHeader_ || hijacked_) return;
    if (status < 100 || status > 999) {
      PB_LOG("http: invalid status code {}", status);
      status = 500;
    }
    wroteHeader_ = true;
    status_ = status;
    sent_ = headers_;
  }

  Status write(std::string_view bytes) override {
    if (hijacked_) return fail("http: connection has been hijacked");
    if (!wroteHeader_) writeHeader(200);
    if (!bodyAllowed())
      return fail("http: request method or response status code does not allow body");
    if (failed_) return fail("http: connection lost");
    if (!committed_) {
      if (pending_.size() + bytes.size() <= kSmallAnswer) {
        pending_.append(bytes);
        return {};
      }
      if (auto s = commit(false); !s) return s;
    }
    return sendBody(bytes);
  }

  Status flush() override {
    if (hijacked_ || failed_) return fail("http: connection lost");
    if (!wroteHeader_) writeHeader(200);
    if (!committed_) return commit(false);
    return {};
  }

  bool headerWritten() const override { return wroteHeader_; }

  Result<HijackedConnection> hijack() override {
    if (committed_) return fail("http: hijack after the answer started");
    if (hijacked_) return fail("http: connection has been hijacked");
    hijacked_ = true;
    forget_();
    HijackedConnection conn;
    conn.pending = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    beast::error_code ec;
    const int fd = socket_.release(ec);
    if (ec) return failf("hijack: {}", ec.message());
    conn.fd.reset(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return conn;
  }

  void abort() override {
    aborted_ = true;
    close_ = true;
  }

  // After the handler: send whatever it left unsent and end the answer.
  void finish() {
    if (hijacked_) return;
    if (aborted_) {
      if (!committed_) {
        failed_ = true;  // nothing sent at all: just drop the connection
      }
      return;
    }
    if (!wroteHeader_) writeHeader(200);
    if (!committed_) {
      (void)commit(true);
    } else if (framing_ == Framing::Chunked && !failed_) {
      if (!sendAll(socket_, {"0\r\n\r\n"})) failed_ = true;
    }
    if (framing_ == Framing::Length && !head_ && bodySent_ < declared_) close_ = true;
    if (framing_ == Framing::UntilClose) close_ = true;
  }

  Status sendInterim(std::string_view text) {
    if (committed_ || failed_) return {};
    auto s = sendAll(socket_, {text});
    if (!s) failed_ = true;
    return s;
  }

  void mustClose() { close_ = true; }
  bool committed() const { return committed_; }
  bool hijacked() const { return hijacked_; }
  bool keepAlive() const { return !close_ && !failed_; }

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }

  Status commit(bool final) {
    Headers h = sent_;
    framing_ = Framing::None;
    if (!bodyAllowed()) {
      h.remove("Transfer-Encoding");
      if (status_ != 304) h.remove("Content-Length");
    } else {
      if (auto cl = h.find("Content-Length")) {
        try {
          size_t used = 0;
          declared_ = std::stoull(*cl, &used);
          if (used != cl->size()) throw std::invalid_argument("length");
          framing_ = Framing::Length;
        } catch (const std::exception&) {
          h.remove("Content-Length");
        }
      }
      h.remove("Transfer-Encoding");
      if (framing_ == Framing::None) {
        if (final) {
          if (!(head_ && pending_.empty()))
            h.set("Content-Length", std::to_string(pending_.size()));
          framing_ = Framing::Length;
          declared_ = pending_.size();
        } else if (head_) {
          framing_ = Framing::None;
        } else if (version_ >= 11) {
          h.set("Transfer-Encoding", "chunked");
          framing_ = Framing::Chunked;
        } else {
          framing_ = Framing::UntilClose;
          close_ = true;
        }
      }
    }
    if (close_) {
      h.set("Connection", "close");
    } else if (version_ < 11) {
      h.set("Connection", "keep-alive");
    }
    if (!h.has("Date")) h.set("Date", httpDate(std::time(nullptr)));
    committed_ = true;
    const std::string head = formatHead(statusLine(status_), h);
    std::string body = std::move(pending_);
    pending_.clear();
    if (!sendAll(socket_, {head})) {
      failed_ = true;
      return fail("http: connection lost");
    }
    return sendBody(body);
  }

  Status sendBody(std::string_view bytes) {
    if (bytes.empty() || head_ || framing_ == Framing::None) return {};
    Status s;
    if (framing_ == Framing::Chunked) {
      char size[32];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      s = sendAll(socket_, {std::string_view(size, static_cast<size_t>(n)), bytes, "\r\n"});
    } else if (framing_ == Framing::Length) {
      const uint64_t room = declared_ - bodySent_;
      const auto part =
          bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(room, bytes.size())));
      s = sendAll(socket_, {part});
      bodySent_ += part.size();
      if (s && part.size() < bytes.size()) {
        return fail("http: wrote more than the declared Content-Length");
      }
    } else {
      s = sendAll(socket_, {bytes});
    }
    if (!s) failed_ = true;
    return s;
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  const bool head_;
  const int version_;
  bool close_;
  std::function<void()> forget_;

  Headers headers_;
  Headers sent_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::string pending_;
  Framing framing_ = Framing::None;
  uint64_t declared_ = 0;
  uint64_t bodySent_ = 0;
};

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                 ConnectionWriter& writer, bool expectContinue)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        writer_(writer),
        expectContinue_(expectContinue) {}

  Result<size_t> read(std::span<char> out) override {
    if (failed_) return fail("read body: connection lost");
    if (parser_.is_done()) return 0;
    if (expectContinue_ && !continued_) {
      // The client waits for this before sending the body; it is only sent
      // when a handler actually wants the body.
      continued_ = true;
      (void)writer_.sendInterim("HTTP/1.1 100 Continue\r\n\r\n");
    }
    for (;;) {
      beast::error_code ec;
      const size_t got = readBodyInto(socket_, buffer_, parser_, out, ec);
      if (ec) {
        failed_ = true;
        return failf("read body: {}", ec.message());
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  std::optional<uint64_t> declaredLength() const override {
    if (auto n = parser_.content_length()) return *n;
    if (parser_.chunked()) return std::nullopt;
    return 0;
  }

  bool finished() const { return parser_.is_done(); }
  bool failed() const { return failed_; }
  bool waitingForContinue() const { return expectContinue_ && !continued_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  ConnectionWriter& writer_;
  bool expectContinue_;
  bool continued_ = false;
  bool failed_ = false;
};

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
