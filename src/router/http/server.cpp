// SPDX-License-Identifier: Apache-2.0
#include "router/http/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "router/http/accepted_inbox.hpp"
#include "router/http/client_stream.hpp"
#include "router/http/connection.hpp"
#include "router/http/event_loops.hpp"
#include "router/http/socket_io.hpp"
#include "router/http/wire.hpp"
#include "router/http/worker_pool.hpp"

namespace pb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// What the listener, the connections and the workers share. Every
// connection holds it, so the handler outlives the last request.
struct Server::Impl {
  explicit Impl(asio::io_context& loop) : acceptor(loop), acceptRetry(loop) {}

  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::chrono::milliseconds acceptDelay{0};
  Handler handler;
  ServerOptions options;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::set<int> open;  // sockets of live connections, cut on shutdown
  Ended ended;
  std::condition_variable endedChanged;
  std::optional<Status> result;  // set once serving has ended

  // Takes a place for a new connection from IP; false when a bound is
  // reached or the server stops.
  bool admit(const std::string& ip, int fd) {
    std::lock_guard lock(mutex);
    if (stopping || !options.budget->admit(ip, options.kind)) return false;
    open.insert(fd);
    return true;
  }
  void release(const std::string& ip, int fd) {
    std::lock_guard lock(mutex);
    open.erase(fd);
    options.budget->release(ip, options.kind);
  }

  void finish(Status status) {
    Ended tell;
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result = status;
      if (!stopping) tell = std::move(ended);
    }
    endedChanged.notify_all();
    if (tell) tell(status);
  }

  // Any thread: ends accepting; every socket waited on by a loop reports its
  // end, so its operation completes and lets the connection go.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopping.exchange(true)) return;
      beast::error_code ignored;
      // Under the lock, so no accept is started on a closed acceptor.
      acceptor.close(ignored);
      for (const int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    finish({});
  }
};

namespace {

// Bodies are read through a buffer this size at least: without room reserved
// up front a 100 MiB upload arrives in 200 000 small reads. Connections
// waiting for a head keep only what the head needs.
constexpr size_t kBodyBufferBytes = 64 * 1024;
constexpr size_t kHeadReadBytes = 4096;
// A request body the handler left unread is skipped up to this size to keep
// the connection; beyond it the connection is closed instead.
constexpr size_t kDrainLimit = 256 << 10;
constexpr int kFollowUpWaitMs = 20;
// How long input is still swallowed after the last answer of a connection.
constexpr std::chrono::milliseconds kLinger{500};

std::string plainAnswer(int status, std::string_view text) {
  return statusLine(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(text);
}

void answerAndClose(tcp::socket& socket, int status, std::string_view text,
                    std::chrono::milliseconds timeout) {
  const std::string answer = plainAnswer(status, text);
  (void)sendAll(socket, {answer}, timeout);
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
  const auto deadline = std::chrono::steady_clock::now() + kLinger;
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

// One admitted connection. Its event loop owns it while it waits for a head
// or sends an answer made on the loop; a worker thread owns it while it
// serves a request that may block. Never both at once.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const std::shared_ptr<Server::Impl>& impl, tcp::socket socket, std::string ip,
             std::string remote)
      : impl_(impl),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        fd_(socket_.native_handle()),
        ip_(std::move(ip)),
        remote_(std::move(remote)) {}
  ~Connection() { forget(); }

  // Loop: waits for the next request, for at most FIRSTBYTE until it starts
  // and then for the head deadline until its head is complete.
  void awaitRequest(std::chrono::milliseconds firstByte) {
    if (impl_->stopping) return;
    newParser();
    started_ = buffer_.size() > 0;
    armTimer(started_ ? options().headTimeout : firstByte);
    continueHead();
  }

 private:
  const ServerOptions& options() const { return impl_->options; }

  // A deadline runs only while the loop waits on the client. The timer is
  // moved only for a deadline earlier than the one it is set for, so a
  // request costs no timer change: an expiry that finds a later deadline
  // sets itself again, one that finds no wait does nothing.
  void armTimer(std::chrono::milliseconds timeout) {
    timedOut_ = false;
    waiting_ = true;
    deadline_ = std::chrono::steady_clock::now() + timeout;
    if (!timerSet_ || timer_.expiry() > deadline_) setTimer(deadline_);
  }

  void setTimer(std::chrono::steady_clock::time_point at) {
    timerSet_ = true;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;  // moved: a newer wait is set
      self->timerSet_ = false;
      if (!self->waiting_) return;
      if (std::chrono::steady_clock::now() < self->deadline_) {
        return self->setTimer(self->deadline_);
      }
      self->timedOut_ = true;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void stopTimer() { waiting_ = false; }

  void newParser() {
    parser_.emplace();
    parser_->header_limit(options().maxHeaderBytes);
    parser_->body_limit(boost::none);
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

  // Loop: reads until the head is complete.
  void continueHead() {
    beast::error_code ec;
    if (parseBuffered(ec)) {
      stopTimer();
      return onHead(ec);
    }
    if (!started_ && (buffer_.size() > 0 || parser_->got_some())) {
      // The first byte after an idle pause starts the head deadline.
      started_ = true;
      armTimer(options().headTimeout);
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

  void headFailed(const beast::error_code& ec) {
    stopTimer();
    // Half a head when time ran out gets an answer; an idle or gone client
    // is simply closed.
    if (timedOut_ && (parser_->got_some() || buffer_.size() > 0)) {
      answerWithoutWaiting(fd_, 408, "408 Request Timeout");
      closeGently();
    } else if (!timedOut_ && ec != asio::error::eof && ec != asio::error::operation_aborted &&
               ec != asio::error::connection_reset) {
      PB_LOG("http: reading a request head from {}: {}", remote_, ec.message());
    }
  }

  // Loop: a head is complete or unusable.
  void onHead(const beast::error_code& ec) {
    if (impl_->stopping) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        answerWithoutWaiting(fd_, 431, "431 Request Header Fields Too Large");
      } else {
        answerWithoutWaiting(fd_, 400, "400 Bad Request");
      }
      return closeGently();
    }
    // The handler sees the request on the loop even when a body follows: it
    // may refuse it unread (wrong credentials, say) or lend the connection
    // to an exchange; one that wants to read the body hands it off.
    if (options().answerOnLoop) return answerOnLoop();
    handToWorker();
  }

  // Loop: stops sending, then swallows what still arrives for a short while
  // (see lingeringClose) before the connection is let go.
  void closeGently() {
    ::shutdown(fd_, SHUT_WR);
    armTimer(kLinger);
    swallowInput();
  }

  void swallowInput() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(kHeadReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->stopTimer();
                              self->swallowInput();
                            });
  }

  void handToWorker() {
    const bool started = WorkerPool::shared().run([self = shared_from_this()] { self->serve(); });
    if (!started) {
      PB_LOG("http: no worker free for {}", remote_);
      answerWithoutWaiting(fd_, 503, "503 Service Unavailable");
      closeGently();
    }
  }

  std::unique_ptr<ConnectionWriter> newWriter(ConnectionWriter::Mode mode) {
    const auto& msg = parser_->get();
    return std::make_unique<ConnectionWriter>(
        socket_, msg.method() == bhttp::verb::head, msg.version(), msg.keep_alive(),
        options().bodyIdleTimeout, [this] { return lend(); }, mode);
  }

  // The connection for an exchange that answers on the loop; it comes back
  // through afterExchange().
  std::unique_ptr<ClientStream> lend() {
    const auto& msg = parser_->get();
    auto stream = std::make_unique<ClientStream>(
        shared_from_this(), socket_, buffer_, *parser_,
        [self = shared_from_this()](ClientEnding ending) {
          asio::post(self->socket_.get_executor(), [self, ending] { self->afterExchange(ending); });
        });
    stream->expectContinue = expectContinue_;
    stream->headRequest = msg.method() == bhttp::verb::head;
    stream->version = static_cast<int>(msg.version());
    stream->keepAlive = msg.keep_alive();
    return stream;
  }

  // Loop: the exchange that had the connection is done with it.
  void afterExchange(ClientEnding ending) {
    if (impl_->stopping) return;
    switch (ending) {
      case ClientEnding::Keep:
        return awaitRequest(options().idleTimeout);
      case ClientEnding::Close:
        return closeGently();
      case ClientEnding::Cut: {
        // A reset, not an orderly end: the client must not take what it
        // got for a whole answer. The place goes back before the descriptor
        // can be reused by another connection.
        forget();
        beast::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
        return;
      }
    }
  }

  // The request of the parsed head, with its body read through WRITER
  // (never on the loop: ONLOOP).
  Result<Request> newRequest(ConnectionWriter& writer, ConnectionBody*& body, bool onLoop) {
    auto& msg = parser_->get();
    Headers headers;
    headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& field : msg) headers.add(field.name_string(), field.value());
    expectContinue_ =
        msg.version() >= 11 && text::equalsIgnoreCase(headers.get("Expect"), "100-continue");
    auto ownedBody = std::make_unique<ConnectionBody>(
        socket_, buffer_, *parser_, writer, expectContinue_, options().bodyIdleTimeout, onLoop);
    body = ownedBody.get();
    return Request::create(std::string(msg.method_string()), std::string(msg.target()),
                           std::move(headers), remote_, std::move(ownedBody), msg.version());
  }

  // Runs the handler; false when it failed (the connection is then dropped).
  bool callHandler(Request& request, ConnectionWriter& writer) {
    try {
      impl_->handler(request, writer);
      return true;
    } catch (const std::exception& e) {
      // A bug in one handler costs its own connection, never the process.
      PB_LOG("http: panic serving {}: {}", remote_, e.what());
    } catch (...) {
      PB_LOG("http: panic serving {}", remote_);
    }
    return false;
  }

  // Loop: a request is answered here unless its handler hands it off or
  // lends the connection to an exchange; the answer is sent without waiting
  // on the client. A body left unread is not waited for either: the
  // connection closes after the answer.
  void answerOnLoop() {
    auto writer = newWriter(ConnectionWriter::Mode::Collect);
    ConnectionBody* body = nullptr;
    auto request = newRequest(*writer, body, true);
    if (!request) {
      answerWithoutWaiting(fd_, 400, "400 Bad Request");
      return closeGently();
    }
    if (!callHandler(*request, *writer)) return;
    if (writer->takenOver()) return;
    if (writer->handedOff()) return handToWorker();
    if (!parser_->is_done()) writer->mustClose();
    writer->finish();
    answer_ = writer->takeCollected();
    if (answer_.head.empty()) return;  // aborted before anything was made
    const bool keep = writer->keepAlive();
    // Most answers go out whole at once; only the rest waits for the client.
    const std::array<iovec, 2> pieces{iovec{answer_.head.data(), answer_.head.size()},
                                      iovec{answer_.body.data(), answer_.body.size()}};
    const ssize_t sent = sendSome(fd_, pieces);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
    if (done == answer_.head.size() + answer_.body.size()) return answerSent(keep);
    armTimer(options().idleTimeout);
    const size_t ofHead = std::min(done, answer_.head.size());
    const std::array<asio::const_buffer, 2> rest{asio::buffer(answer_.head) + ofHead,
                                                 asio::buffer(answer_.body) + (done - ofHead)};
    asio::async_write(socket_, rest,
                      [self = shared_from_this(), keep](beast::error_code ec, size_t) {
                        self->stopTimer();
                        if (ec) return;
                        self->answerSent(keep);
                      });
  }

  void answerSent(bool keep) {
    answer_ = {};
    if (impl_->stopping) return;
    if (!keep) return closeGently();
    awaitRequest(options().idleTimeout);
  }

  // Worker: serves requests as long as the client sends them right away,
  // then gives the connection back to its loop when it is to be kept.
  void serve() {
    beast::error_code headError;
    do {
      if (headError) return refuseHead(headError);
      if (!serveRequest()) return;
    } while (nextHeadIsHere(headError));
    if (buffer_.capacity() > kBodyBufferBytes && buffer_.size() < kHeadReadBytes) {
      buffer_.shrink_to_fit();
    }
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->awaitRequest(self->options().idleTimeout); });
  }

  void refuseHead(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      answerAndClose(socket_, 431, "431 Request Header Fields Too Large",
                     options().bodyIdleTimeout);
    } else {
      answerAndClose(socket_, 400, "400 Bad Request", options().bodyIdleTimeout);
    }
    lingeringClose(socket_);
  }

  // A client that sends its next request right after the answer is served
  // on the same thread: the trip through the event loop would cost more
  // than the short wait. Anything slower, or half a head, goes to the loop.
  bool nextHeadIsHere(beast::error_code& ec) {
    if (impl_->stopping) return false;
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

  // Worker: true when the connection is to be kept for another request.
  bool serveRequest() {
    auto writer = newWriter(ConnectionWriter::Mode::Send);
    if (!parser_->is_done()) buffer_.reserve(kBodyBufferBytes);
    ConnectionBody* body = nullptr;
    auto request = newRequest(*writer, body, false);
    if (!request) {
      answerAndClose(socket_, 400, "400 Bad Request", options().bodyIdleTimeout);
      lingeringClose(socket_);
      return false;
    }
    if (!callHandler(*request, *writer)) return false;
    // The exchange has the connection now and gives it back to the loop.
    if (writer->takenOver()) return false;

    if (!body->finished()) {
      if (request->bodyTooLarge() || body->failed() || body->waitingForContinue()) {
        writer->mustClose();
      } else {
        char scratch[16384];
        size_t skipped = 0;
        while (!body->finished() && skipped <= kDrainLimit) {
          auto got = body->read(scratch);
          if (!got) break;
          skipped += *got;
        }
        if (!body->finished()) writer->mustClose();
      }
    }
    writer->finish();
    if (!writer->keepAlive() || impl_->stopping) {
      if (!body->failed()) lingeringClose(socket_);
      return false;
    }
    return true;
  }

  // Gives the connection's place back.
  void forget() {
    if (forgotten_.exchange(true)) return;
    impl_->release(ip_, fd_);
  }

  const std::shared_ptr<Server::Impl> impl_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const int fd_;
  const std::string ip_;
  const std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  ConnectionWriter::Collected answer_;  // being sent by the loop
  // Touched by the loop only.
  bool started_ = false;
  bool expectContinue_ = false;
  bool timedOut_ = false;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point deadline_;
  bool timerSet_ = false;  // a wait of the timer is pending
  std::atomic<bool> forgotten_{false};
};

// Connections taken from the listen queue in one turn of the accepting loop:
// a burst of new clients costs one wake-up, not one each, and the bound keeps
// one flooded listener from holding up the others.
constexpr int kAcceptBatch = 64;

void acceptNext(const std::shared_ptr<Server::Impl>& impl);

// The connection's loop: admits an accepted connection, which lives there
// from now on.
void admitAccepted(const std::shared_ptr<Server::Impl>& impl, tcp::socket socket) {
  beast::error_code ec;
  // Answers may go out as head and body in separate writes; without this
  // the second waits for the client's delayed acknowledgement (about 40 ms).
  socket.set_option(tcp::no_delay(true), ec);
  // Spawns close what they do not pass on; this covers any other way a
  // child could be made.
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::string ip = peer.address().to_string();
  std::string remote = joinHostPort(ip, peer.port());
  const int fd = socket.native_handle();
  if (!impl->admit(ip, fd)) {
    // A server that stops just closes; one that is full says so.
    if (!impl->stopping) answerWithoutWaiting(fd, 503, "503 Service Unavailable");
    return;
  }
  std::make_shared<Connection>(impl, std::move(socket), std::move(ip), std::move(remote))
      ->awaitRequest(impl->options.headTimeout);
}

// Accepting loop: the inbox of LOOP, made on first use. Only this loop
// touches the list; the inboxes are never destroyed, like the loops.
AcceptedInbox& inboxOf(asio::io_context& loop) {
  static auto* inboxes = new std::vector<std::unique_ptr<AcceptedInbox>>();
  for (const auto& inbox : *inboxes) {
    if (&inbox->loop() == &loop) return *inbox;
  }
  return *inboxes->emplace_back(std::make_unique<AcceptedInbox>(loop, admitAccepted));
}

// Accepting loop: what a connection is made of is made on its own loop.
void handOver(const std::shared_ptr<Server::Impl>& impl, tcp::socket socket) {
  // Every socket is opened on one of the loops.
  auto& loop = socket.get_executor().target<asio::io_context::executor_type>()->context();
  inboxOf(loop).put(impl, std::move(socket));
}

// Accepting loop: a connection already waiting in the listen queue, without
// waiting for one; none when the queue is empty or accepting fails (the
// next asynchronous accept then reports why).
std::optional<tcp::socket> acceptWaiting(const std::shared_ptr<Server::Impl>& impl) {
  std::lock_guard lock(impl->mutex);
  if (impl->stopping) return std::nullopt;
  // Each connection goes to the next loop, so the cores share the clients.
  tcp::socket socket(EventLoops::shared().next());
  beast::error_code ec;
  impl->acceptor.accept(socket, ec);
  if (ec) return std::nullopt;
  return socket;
}

void onAccepted(const std::shared_ptr<Server::Impl>& impl, beast::error_code ec,
                tcp::socket socket) {
  if (impl->stopping) return;
  if (ec) {
    if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) {
      return impl->finish(failf("accept: {}", ec.message()));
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
  handOver(impl, std::move(socket));
  for (int taken = 1; taken < kAcceptBatch; ++taken) {
    auto waiting = acceptWaiting(impl);
    if (!waiting) break;
    handOver(impl, std::move(*waiting));
  }
  acceptNext(impl);
}

void acceptNext(const std::shared_ptr<Server::Impl>& impl) {
  std::lock_guard lock(impl->mutex);
  if (impl->stopping) return;
  // Each connection goes to the next loop, so the cores share the clients.
  impl->acceptor.async_accept(EventLoops::shared().next(),
                              [impl](beast::error_code ec, tcp::socket socket) {
                                onAccepted(impl, ec, std::move(socket));
                              });
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(std::string_view address, Handler handler,
                                               ServerOptions options) {
  auto hostPort = splitHostPort(address);
  if (!hostPort) return std::unexpected(hostPort.error().wrap("listen tcp"));
  auto impl = std::make_shared<Impl>(EventLoops::shared().accepting());
  impl->handler = std::move(handler);
  if (!options.budget) {
    options.budget = std::make_shared<ConnectionBudget>(
        boundsForDescriptors(descriptorLimit(), kWantedConnectionBounds));
  }
  impl->options = std::move(options);

  beast::error_code ec;
  asio::ip::address ip = asio::ip::address_v4::any();
  if (!hostPort->host.empty()) {
    ip = asio::ip::make_address(hostPort->host, ec);
    if (ec) {
      asio::io_context lookups;
      tcp::resolver resolver(lookups);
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
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Accepts beyond the first of a turn must find the queue empty, not wait.
  acceptor.non_blocking(true, ec);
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

void Server::start(Ended ended) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ended = std::move(ended);
  }
  acceptNext(impl_);
}

Status Server::run() {
  start();
  std::unique_lock lock(impl_->mutex);
  impl_->endedChanged.wait(lock, [this] { return impl_->result.has_value(); });
  return *impl_->result;
}

void Server::shutdown() { impl_->stop(); }

}  // namespace pb::http
