#include "router/http/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "common/log.hpp"
#include "common/text.hpp"
#include "router/http/connection.hpp"
#include "router/http/wire.hpp"
#include "router/http/worker_pool.hpp"

namespace pb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The event loop and what it shares with the worker threads. Every queued
// operation holds this state, and every connection holds it too, because its
// socket and timer belong to the loop: the loop must outlive them. The cycle
// this makes is broken when serving ends: nothing is queued any more once the
// server stops, and what was queued runs once more to let go of it.
struct Server::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::chrono::milliseconds acceptDelay{0};
  Handler handler;
  ServerOptions options;
  std::atomic<bool> stopping{false};
  Status failure;
  std::mutex mutex;
  std::set<int> open;  // sockets of live connections, cut on shutdown
  std::map<std::string, uint32_t> perAddress;

  // Counts a new connection from IP; false when a limit is reached or the
  // server stops.
  bool admit(const std::string& ip, int fd) {
    std::lock_guard lock(mutex);
    if (stopping || open.size() >= options.maxConnections) return false;
    auto& count = perAddress[ip];
    if (count >= options.maxConnectionsPerAddress) return false;
    ++count;
    open.insert(fd);
    return true;
  }
  void release(const std::string& ip, int fd) {
    std::lock_guard lock(mutex);
    open.erase(fd);
    if (auto it = perAddress.find(ip); it != perAddress.end() && --it->second == 0) {
      perAddress.erase(it);
    }
  }

  // Queues WORK on the loop unless the server stops; a stopped loop is not
  // drained again, so whatever was queued then would never be let go.
  bool post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    asio::post(ioc, std::move(work));
    return true;
  }

  // Any thread: ends accepting and reading; every socket waited on by the
  // loop reports its end, so its operation completes.
  void stop() {
    std::lock_guard lock(mutex);
    if (stopping.exchange(true)) return;
    if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    for (const int fd : open) ::shutdown(fd, SHUT_RDWR);
    ioc.stop();
  }

  // The loop's thread, once it has left the loop: every operation still
  // queued completes (seeing the server stop, none starts another) and so
  // releases the connection or state it held.
  void drain() {
    stop();
    {
      std::lock_guard lock(mutex);
      beast::error_code ignored;
      acceptor.close(ignored);
    }
    acceptRetry.cancel();
    ioc.restart();
    while (ioc.poll() > 0) {
    }
  }
};

namespace {

// A request body the handler left unread is skipped up to this size to keep
// the connection; beyond it the connection is closed instead.
constexpr size_t kDrainLimit = 256 << 10;
// Bodies are read through a buffer this size at least: without room reserved
// up front a 100 MiB upload arrives in 200 000 small reads. Connections
// waiting for a head keep only what the head needs.
constexpr size_t kBodyBufferBytes = 64 * 1024;
constexpr size_t kHeadReadBytes = 4096;
constexpr int kFollowUpWaitMs = 20;

std::string plainAnswer(int status, std::string_view text) {
  return statusLine(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(text);
}

void answerAndClose(tcp::socket& socket, int status, std::string_view text) {
  const std::string answer = plainAnswer(status, text);
  (void)sendAll(socket, {answer});
}

// For the event loop, which must never wait on a client: what the socket
// takes at once is sent, the rest dropped, and input already there is
// swallowed so closing does not reset the connection under the answer.
void answerWithoutWaiting(int fd, int status, std::string_view text) {
  const std::string answer = plainAnswer(status, text);
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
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

// One admitted connection. The event loop owns it while it waits for a head;
// a worker thread owns it while a request is served.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const std::shared_ptr<Server::Impl>& impl, tcp::socket socket, std::string ip,
             std::string remote)
      : impl_(impl),
        options_(impl->options),
        socket_(std::move(socket)),
        timer_(impl->ioc),
        fd_(socket_.native_handle()),
        ip_(std::move(ip)),
        remote_(std::move(remote)) {}
  ~Connection() { forget(); }

  // Event loop: a fresh connection, or one whose next request already arrived.
  void readHead(std::chrono::milliseconds timeout) {
    if (impl_->stopping) return;
    newParser();
    armTimer(timeout);
    continueHead();
  }

  // Event loop: a kept-alive connection waits for its next request.
  void awaitNext() {
    if (impl_->stopping) return;
    if (buffer_.size() > 0) return readHead(options().headTimeout);
    armTimer(options().idleTimeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->timedOut_) return self->stopTimer();
      self->readHead(self->options().headTimeout);
    });
  }

 private:
  const ServerOptions& options() const { return options_; }

  // The timer runs only while the loop waits on the client. An expiry that
  // was already on its way when the wait ended (the head completed in the
  // same instant) finds a newer generation or no wait and does nothing.
  void armTimer(std::chrono::milliseconds timeout) {
    timedOut_ = false;
    waiting_ = true;
    const uint64_t generation = ++timerGeneration_;
    timer_.expires_after(timeout);
    timer_.async_wait([weak = weak_from_this(), generation](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->waiting_ || self->timerGeneration_ != generation) return;
      self->timedOut_ = true;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  // Feeds what the buffer holds to the parser; true once the head is
  // complete or unusable (then EC says why).
  bool parseBuffered(beast::error_code& ec) {
    try {
      while (!parser_->is_header_done() && buffer_.size() > 0) {
        const size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec || used == 0) break;
      }
    } catch (const std::length_error&) {
      // The parser keeps one field in at most 64 KiB; a longer one is answered
      // like an oversized header block rather than taking the process down.
      ec = bhttp::error::header_limit;
    }
    return ec || parser_->is_header_done();
  }

  void newParser() {
    parser_.emplace();
    parser_->header_limit(options().maxHeaderBytes);
    parser_->body_limit(boost::none);
  }

  // Reads until the head is complete.
  void continueHead() {
    beast::error_code ec;
    if (parseBuffered(ec)) {
      stopTimer();
      return dispatch(ec);
    }
    const size_t room = std::max(kHeadReadBytes, buffer_.capacity() - buffer_.size());
    socket_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this()](beast::error_code readError, size_t n) {
                              self->buffer_.commit(n);
                              if (readError) return self->headFailed(readError);
                              if (self->impl_->stopping) return self->stopTimer();
                              self->continueHead();
                            });
  }

  void stopTimer() {
    waiting_ = false;
    timer_.cancel();
  }

  void headFailed(const beast::error_code& ec) {
    stopTimer();
    // Half a head when time ran out gets an answer; an idle or gone client
    // is simply closed.
    if (timedOut_ && (parser_->got_some() || buffer_.size() > 0)) {
      answerWithoutWaiting(fd_, 408, "408 Request Timeout");
    } else if (!timedOut_ && ec != asio::error::eof && ec != asio::error::operation_aborted &&
               ec != asio::error::connection_reset) {
      PB_LOG("http: reading a request head from {}: {}", remote_, ec.message());
    }
  }

  // Hands the head, or the reason it is unusable, to a thread of its own.
  void dispatch(beast::error_code ec) {
    if (impl_->stopping) return;
    const bool started =
        WorkerPool::shared().run([self = shared_from_this(), ec] { self->serve(ec); });
    if (!started) {
      PB_LOG("http: cannot start a thread for {}", remote_);
      answerWithoutWaiting(fd_, 503, "503 Service Unavailable");
    }
  }

  // Worker thread: answers one request, then parks the connection in the
  // event loop again when it is to be kept.
  void serve(beast::error_code headError) {
    for (;;) {
      if (headError) return refuseHead(headError);
      if (!serveRequest()) return;
      if (!nextHeadIsHere(headError)) break;
    }
    if (buffer_.capacity() > kBodyBufferBytes && buffer_.size() < kHeadReadBytes) {
      buffer_.shrink_to_fit();
    }
    impl_->post([self = shared_from_this()] { self->awaitNext(); });
  }

  void refuseHead(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      answerAndClose(socket_, 431, "431 Request Header Fields Too Large");
    } else {
      answerAndClose(socket_, 400, "400 Bad Request");
    }
    lingeringClose(socket_);
  }

  // A client that sends its next request right after the answer is served
  // on the same thread: the trip through the event loop would cost more
  // than the short wait. Anything slower, or half a head, goes to the loop.
  bool nextHeadIsHere(beast::error_code& ec) {
    if (buffer_.size() == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kFollowUpWaitMs) <= 0) return false;
      const auto room = buffer_.prepare(kHeadReadBytes);
      const ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
      if (n <= 0) return false;
      buffer_.commit(static_cast<size_t>(n));
    }
    newParser();
    return parseBuffered(ec);
  }

  // True when the connection is to be kept for another request.
  bool serveRequest() {
    auto& msg = parser_->get();
    Headers headers;
    for (const auto& field : msg) {
      headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    const bool expectContinue =
        msg.version() >= 11 && text::equalsIgnoreCase(headers.get("Expect"), "100-continue");
    ConnectionWriter writer(socket_, buffer_, msg.method() == bhttp::verb::head, msg.version(),
                            msg.keep_alive(), [this] { forget(); });
    if (!parser_->is_done()) buffer_.reserve(kBodyBufferBytes);
    auto ownedBody = std::make_unique<ConnectionBody>(socket_, buffer_, *parser_, writer,
                                                      expectContinue, options().bodyIdleTimeout);
    ConnectionBody* body = ownedBody.get();
    auto request =
        Request::create(std::string(msg.method_string()), std::string(msg.target()),
                        std::move(headers), remote_, std::move(ownedBody), msg.version());
    if (!request) {
      answerAndClose(socket_, 400, "400 Bad Request");
      lingeringClose(socket_);
      return false;
    }

    try {
      impl_->handler(*request, writer);
    } catch (const std::exception& e) {
      // A bug in one handler costs its own connection, never the process.
      PB_LOG("http: panic serving {}: {}", remote_, e.what());
      return false;
    } catch (...) {
      PB_LOG("http: panic serving {}", remote_);
      return false;
    }
    if (writer.hijacked()) return false;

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
    if (!writer.keepAlive() || impl_->stopping) {
      if (!body->failed()) lingeringClose(socket_);
      return false;
    }
    return true;
  }

  // Gives the connection's place back; after a hijack the socket is no
  // longer the server's to cut.
  void forget() {
    if (forgotten_.exchange(true)) return;
    impl_->release(ip_, fd_);
  }

  const std::shared_ptr<Server::Impl> impl_;
  const ServerOptions options_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const int fd_;
  const std::string ip_;
  const std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // Touched by the event loop only.
  bool timedOut_ = false;
  bool waiting_ = false;
  uint64_t timerGeneration_ = 0;
  std::atomic<bool> forgotten_{false};
};

void acceptNext(const std::shared_ptr<Server::Impl>& impl);

void onAccepted(const std::shared_ptr<Server::Impl>& impl, beast::error_code ec,
                tcp::socket socket) {
  if (impl->stopping) return;
  if (ec) {
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) {
      impl->failure = failf("accept: {}", ec.message());
      impl->ioc.stop();
      return;
    }
    // Running out of descriptors and the like pass; back off and retry.
    impl->acceptDelay = impl->acceptDelay.count() == 0
                            ? std::chrono::milliseconds(5)
                            : std::min(impl->acceptDelay * 2, std::chrono::milliseconds(1000));
    PB_LOG("http: Accept error: {}; retrying in {}ms", ec.message(), impl->acceptDelay.count());
    impl->acceptRetry.expires_after(impl->acceptDelay);
    impl->acceptRetry.async_wait([impl](beast::error_code) { acceptNext(impl); });
    return;
  }
  impl->acceptDelay = std::chrono::milliseconds(0);
  acceptNext(impl);

  // Answers go out as head and body in separate writes; without this the
  // second waits for the client's delayed acknowledgement (about 40 ms).
  socket.set_option(tcp::no_delay(true), ec);
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::string ip = peer.address().to_string();
  std::string remote = joinHostPort(ip, peer.port());
  const int fd = socket.native_handle();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (!impl->admit(ip, fd)) {
    answerWithoutWaiting(fd, 503, "503 Service Unavailable");
    return;
  }
  auto connection =
      std::make_shared<Connection>(impl, std::move(socket), std::move(ip), std::move(remote));
  connection->readHead(impl->options.headTimeout);
}

void acceptNext(const std::shared_ptr<Server::Impl>& impl) {
  if (impl->stopping) return;
  impl->acceptor.async_accept([impl](beast::error_code ec, tcp::socket socket) {
    onAccepted(impl, ec, std::move(socket));
  });
}

// Each connection is a descriptor: the limit on connections must leave room
// under the process's descriptor limit for files, pipes and upstream sockets.
uint32_t connectionsTheProcessCanHold(uint32_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room = limit.rlim_cur > 512 ? (limit.rlim_cur - 256) / 2 : 128;
  return static_cast<uint32_t>(std::min<rlim_t>(wanted, room));
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(std::string_view address, Handler handler,
                                               ServerOptions options) {
  auto hostPort = splitHostPort(address);
  if (!hostPort) return std::unexpected(hostPort.error().wrap("listen tcp"));
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  options.maxConnections = connectionsTheProcessCanHold(options.maxConnections);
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
  // Spawns close what they do not pass on; this covers any other way a
  // child could be made.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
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
  const auto impl = impl_;
  acceptNext(impl);
  impl->ioc.run();
  impl->drain();
  return impl->failure;
}

void Server::shutdown() { impl_->stop(); }

}  // namespace pb::http
