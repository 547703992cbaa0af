// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "router/http/client_stream.hpp"
#include "router/http/socket_io.hpp"
#include "router/http/wire.hpp"
#include "router/proxy/proxy.hpp"
#include "router/proxy/tunnel.hpp"

namespace pb::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using http::ClientEnding;
using http::Headers;

namespace {

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// Pieces of bodies that pass through the process (decoded, or too short to
// be worth a pipe), and what one read of the answer may take: a small answer
// comes whole with its head, a large one in large pieces.
constexpr size_t kPiece = 65536;
// Bodies of known length from this size on are moved in the kernel.
constexpr uint64_t kSpliceAtLeast = 65536;
constexpr int kSplicePipeBytes = 1 << 20;
// What the watch of a quiet client may read of its next request.
constexpr size_t kWatchBytes = 4096;

Headers fieldsOf(const ResponseParser& parser) {
  const auto& message = parser.get();
  Headers h;
  h.reserve(static_cast<size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) h.add(field.name_string(), field.value());
  return h;
}

std::string chunkHead(size_t size) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%zx\r\n", size);
  return std::string(text, static_cast<size_t>(n));
}

// A pipe that spliced bodies pass through.
struct SplicePipe {
  UniqueFd out, in;
  uint64_t capacity = 0;
};

// Pipes are kept by each loop thread between exchanges: making and growing
// one costs more calls than moving a body through it. Only an empty one
// comes back, so no exchange ever gets bytes of another's answer.
constexpr size_t kIdlePipesPerLoop = 4;
thread_local std::vector<SplicePipe> tIdlePipes;

std::optional<SplicePipe> takePipe() {
  if (!tIdlePipes.empty()) {
    SplicePipe pipe = std::move(tIdlePipes.back());
    tIdlePipes.pop_back();
    return pipe;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  SplicePipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  const int grown = ::fcntl(pipe.in.get(), F_SETPIPE_SZ, kSplicePipeBytes);
  pipe.capacity = grown > 0 ? static_cast<uint64_t>(grown) : 65536;
  return pipe;
}

void givePipeBack(SplicePipe pipe) {
  if (tIdlePipes.size() < kIdlePipesPerLoop) tIdlePipes.push_back(std::move(pipe));
}

// Sends what of PARTS the socket takes now, without waiting, and drops that
// from PARTS; false when the socket failed (errno says why).
bool sendNow(int fd, std::vector<asio::const_buffer>& parts) {
  for (;;) {
    while (!parts.empty() && parts.front().size() == 0) parts.erase(parts.begin());
    if (parts.empty()) return true;
    std::array<iovec, 4> pieces{};
    const size_t count = std::min(parts.size(), pieces.size());
    for (size_t i = 0; i < count; ++i) {
      pieces[i] = {const_cast<void*>(parts[i].data()), parts[i].size()};
    }
    const ssize_t sent = http::sendSome(fd, {pieces.data(), count});
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    auto left = static_cast<size_t>(sent);
    for (auto& part : parts) {
      const size_t used = std::min(left, part.size());
      part += used;
      left -= used;
    }
  }
}

// How the answer's body goes to the client.
enum class ClientFraming { None, Length, Chunked, UntilClose };

bool isEnd(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(http::Request& r, std::unique_ptr<http::ClientStream> client, ProxyOptions options)
      : client_(std::move(client)),
        o_(std::move(options)),
        upstream_(client_->socket().get_executor()),
        timer_(client_->socket().get_executor()),
        method_(r.method()),
        clientIp_(r.remoteIp()),
        upgrade_(http::upgradeRequested(r.headers())),
        pooled_(o_.pool != nullptr && upgrade_.empty()),
        key_{o_.poolOwner, o_.upstreamHost, o_.upstreamPort} {
    requestHead_ = formatRequestHead(r);
    closeAfter_ = !client_->keepAlive;
  }

  void start() {
    // A client without a body to send says nothing more until the answer.
    if (client_->parser().is_done()) watchClient();
    attempt(true);
  }
  tcp::socket::executor_type executor() { return upstream_.get_executor(); }

 private:
  // ---- the request ------------------------------------------------------

  std::string formatRequestHead(const http::Request& r) {
    Headers out = r.headers();
    http::removeHopByHop(out);
    out.remove("Expect");  // the client is told "100 Continue" by the exchange itself
    out.remove("Content-Length");
    out.set("Host", o_.hostHeader.empty() ? http::joinHostPort(o_.upstreamHost, o_.upstreamPort)
                                          : o_.hostHeader);
    if (!upgrade_.empty()) {
      out.set("Connection", "Upgrade");
      out.set("Upgrade", upgrade_);
    } else if (!pooled_) {
      out.set("Connection", "close");
    }
    if (o_.forwardedFor) http::appendForwardedFor(out, clientIp_);
    if (o_.editRequestHeaders) o_.editRequestHeaders(out);

    const auto declared = r.declaredBodyLength();
    chunkedBody_ = !declared.has_value();
    hasBody_ = chunkedBody_ || *declared > 0;
    if (chunkedBody_) {
      out.set("Transfer-Encoding", "chunked");
    } else if (*declared > 0 || r.method() == "POST" || r.method() == "PUT" ||
               r.method() == "PATCH") {
      out.set("Content-Length", std::to_string(*declared));
    }
    std::string target = o_.target;
    if (target.empty()) {
      target = r.rawPath();
      if (!r.rawQuery().empty()) target += "?" + r.rawQuery();
    }
    return http::formatHead(r.method() + " " + target + " HTTP/1.1", out);
  }

  // One try: on a kept connection first, then on a new one.
  void attempt(bool firstTry) {
    reused_ = false;
    if (firstTry && pooled_) {
      if (auto kept = o_.pool->take(key_, asio::query(executor(), asio::execution::context))) {
        upstream_ = std::move(*kept);
        reused_ = true;
        upstreamQuiet_ = true;
      }
    }
    if (reused_) return sendHead();
    connect();
  }

  void connect() {
    error_code ec;
    const auto address = asio::ip::make_address(o_.upstreamHost, ec);
    const std::string where = http::joinHostPort(o_.upstreamHost, o_.upstreamPort);
    if (!ec) return connectTo({tcp::endpoint(address, o_.upstreamPort)}, where);
    // A name (never an app's address, which is known as a number).
    resolver_.emplace(upstream_.get_executor());
    waitFor(Wait::Connect);
    resolver_->async_resolve(
        o_.upstreamHost, std::to_string(o_.upstreamPort),
        [self = shared_from_this(), where](error_code failed, tcp::resolver::results_type found) {
          if (self->upstreamGone()) return;
          if (failed)
            return self->fail(
                Error(fmt::format("dial tcp {}: lookup: {}", where, failed.message())));
          std::vector<tcp::endpoint> endpoints;
          for (const auto& entry : found) endpoints.push_back(entry.endpoint());
          self->connectTo(std::move(endpoints), where);
        });
  }

  void connectTo(std::vector<tcp::endpoint> endpoints, const std::string& where) {
    waitFor(Wait::Connect);
    asio::async_connect(
        upstream_, endpoints,
        [self = shared_from_this(), where](error_code ec, const tcp::endpoint&) {
          if (self->upstreamGone()) return;
          if (ec) {
            return self->fail(Error(fmt::format("dial tcp {}: connect: {}", where, ec.message())));
          }
          error_code ignored;
          // A request goes out as a head and then its body.
          self->upstream_.set_option(tcp::no_delay(true), ignored);
          ::fcntl(self->upstream_.native_handle(), F_SETFD, FD_CLOEXEC);
          self->sendHead();
        });
  }

  void sendHead() {
    answerBuffer_.clear();
    // The first read of the answer takes as much as there is room for.
    answerBuffer_.reserve(kPiece);
    writeToUpstream(std::array{asio::buffer(requestHead_)},
                    [self = shared_from_this()](error_code ec) {
                      if (ec || self->hasBody_) {
                        // The answer may come while the body goes out, and an
                        // upstream that cannot take the request may still
                        // have answered it (early, then closed).
                        self->upstreamQuiet_ = false;
                        if (ec) return self->awaitAnswer();
                        return self->sendBody();
                      }
                      self->requestSent_ = true;
                      self->awaitAnswer();
                    });
  }

  // The client's body, piece by piece as it comes, on to the upstream.
  void sendBody() {
    auto& parser = client_->parser();
    if (parser.is_done()) {
      if (!chunkedBody_) {
        requestSent_ = true;
        return awaitAnswer();
      }
      return writeToUpstream(std::array{asio::buffer(std::string_view("0\r\n\r\n"))},
                             [self = shared_from_this()](error_code ec) {
                               self->requestSent_ = !ec;
                               self->awaitAnswer();
                             });
    }
    if (client_->expectContinue && !continued_) {
      // The client waits for this before it sends the body.
      continued_ = true;
      waitFor(Wait::WriteAnswer);
      return asio::async_write(client_->socket(),
                               asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                               [self = shared_from_this()](error_code ec, size_t) {
                                 if (self->over_) return;
                                 if (ec) return self->end(ClientEnding::Cut);
                                 self->sendBody();
                               });
    }
    piece_.resize(kPiece);
    auto& body = parser.get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    body.more = true;
    waitFor(Wait::ClientBody);
    bhttp::async_read_some(client_->socket(), client_->buffer(), parser,
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (self->over_) return;
                             if (ec == bhttp::error::need_buffer) ec = {};
                             // A client that leaves or breaks its body ends the exchange; the
                             // upstream never gets a request that looks whole.
                             if (ec) return self->end(ClientEnding::Cut);
                             const size_t got =
                                 self->piece_.size() - self->client_->parser().get().body().size;
                             if (got == 0) return self->sendBody();
                             self->clientBodyRead_ = true;
                             self->sendPiece(got);
                           });
  }

  void sendPiece(size_t got) {
    outgoing_.clear();
    if (chunkedBody_) outgoing_ = chunkHead(got);
    std::array<asio::const_buffer, 3> parts{
        asio::buffer(outgoing_), asio::buffer(piece_.data(), got),
        asio::buffer(chunkedBody_ ? std::string_view("\r\n") : std::string_view())};
    writeToUpstream(parts, [self = shared_from_this()](error_code ec) {
      if (ec) return self->awaitAnswer();
      self->sendBody();
    });
  }

  // ---- the answer's head ------------------------------------------------

  void awaitAnswer() {
    watchClient();
    answerParser_.emplace();
    answerParser_->header_limit(1 << 20);
    answerParser_->body_limit(boost::none);
    if (method_ == "HEAD") answerParser_->skip(true);
    waitFor(Wait::AnswerHead);
    if (std::exchange(upstreamQuiet_, false)) {
      // The pool found the connection quiet in this same turn of the loop
      // and the request went out at once: nothing can have come since that
      // the loop has not yet seen, so the answer is waited for rather than
      // tried for with a read that would find nothing.
      return upstream_.async_wait(tcp::socket::wait_read,
                                  [self = shared_from_this()](error_code ec) {
                                    if (self->upstreamGone()) return;
                                    if (ec) return self->attemptFailed(ec);
                                    self->readAnswerHead();
                                  });
    }
    readAnswerHead();
  }

  void readAnswerHead() {
    bhttp::async_read_header(upstream_, answerBuffer_, *answerParser_,
                             [self = shared_from_this()](error_code ec, size_t) {
                               if (self->upstreamGone()) return;
                               if (ec) return self->attemptFailed(ec);
                               const int status = self->answerParser_->get().result_int();
                               // Interim answers are not relayed.
                               if (status != 101 && status < 200) return self->awaitAnswer();
                               self->relayAnswer();
                             });
  }

  void attemptFailed(const error_code& ec) {
    const http::FailedAttempt failed{
        .method = method_,
        .reusedConnection = reused_,
        .answerStarted = answerBuffer_.size() > 0 || answerParser_->got_some(),
        .clientBodyRead = clientBodyRead_};
    if (!http::retryAllowed(failed)) {
      return fail(Error(fmt::format("read upstream answer: {}", ec.message())));
    }
    error_code ignored;
    upstream_.close(ignored);
    requestSent_ = false;
    attempt(false);
  }

  // While the app is reached, the answer awaited or relayed nothing is read
  // from the client, so a client that leaves would go unnoticed until the
  // next write: its readable end is watched, and its end or reset ends the
  // exchange at once, with the connection to the app. The watch waits
  // without a read (a read of a quiet socket is a system call that finds
  // nothing); what the client sends then is the start of its next request
  // and goes into the connection's own buffer, to wait there for its turn,
  // unwatched. Bytes that were already there when the watch began raise no
  // wake-up, but a close or reset still does.
  void watchClient() {
    if (watching_ || clientSpoke_) return;
    watching_ = true;
    client_->socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
          self->watching_ = false;
          if (self->over_ || ec == asio::error::operation_aborted) return;
          if (ec) return self->end(ClientEnding::Cut);
          auto& buffer = self->client_->buffer();
          const auto room = buffer.prepare(kWatchBytes);
          // What a client says after asking to switch belongs to the tunnel,
          // which takes the buffer as it is: that watch only looks.
          const int flags = self->upgrade_.empty() ? MSG_DONTWAIT : MSG_PEEK | MSG_DONTWAIT;
          const ssize_t n = ::recv(self->client_->socket().native_handle(), room.data(),
                                   self->upgrade_.empty() ? room.size() : 1, flags);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return self->end(ClientEnding::Cut);
          }
          if (n < 0 || !self->upgrade_.empty()) return self->watchClient();
          buffer.commit(static_cast<size_t>(n));
          self->clientSpoke_ = true;
        });
  }

  void relayAnswer() {
    const int status = answerParser_->get().result_int();
    if (status == 101) {
      if (upgrade_.empty()) return fail(Error("upstream switched protocols unasked"));
      return switchProtocols();
    }
    Headers in = fieldsOf(*answerParser_);
    http::removeHopByHop(in);
    if (o_.editResponseHeaders) o_.editResponseHeaders(in);
    if (o_.rewriteLocation) {
      if (auto location = in.find("Location")) in.set("Location", o_.rewriteLocation(*location));
    }
    const auto length = answerParser_->content_length();
    framing_ = http::answerFraming(method_ == "HEAD", status,
                                   length ? std::optional<uint64_t>(*length) : std::nullopt,
                                   answerParser_->chunked());
    if (o_.rewriteHtml && framing_ != http::BodyFraming::None &&
        http::isHtml(in.get("Content-Type"))) {
      page_.clear();
      return readPage(std::move(in), status);
    }
    switch (framing_) {
      case http::BodyFraming::None:
        return sendAnswerHead(std::move(in), status, ClientFraming::None, 0);
      case http::BodyFraming::Length:
        return sendAnswerHead(std::move(in), status, ClientFraming::Length, *length);
      case http::BodyFraming::Chunked:
      case http::BodyFraming::UntilClose:
        return sendAnswerHead(
            std::move(in), status,
            client_->version >= 11 ? ClientFraming::Chunked : ClientFraming::UntilClose, 0);
    }
  }

  // The answer's head as the client gets it: the handler's fields, then
  // the upstream's, framed for this client.
  std::string clientHead(Headers in, int status, ClientFraming framing, uint64_t length) {
    // Once its head is made, the answer is this one: no other is made from
    // the connection's fields after it.
    Headers h = std::move(client_->answerHeaders);
    h.addAll(std::move(in));
    h.remove("Transfer-Encoding");
    switch (framing) {
      case ClientFraming::None:
        if (status < 200 || status == 204) h.remove("Content-Length");
        break;
      case ClientFraming::Length:
        h.set("Content-Length", std::to_string(length));
        break;
      case ClientFraming::Chunked:
        h.remove("Content-Length");
        h.set("Transfer-Encoding", "chunked");
        break;
      case ClientFraming::UntilClose:
        h.remove("Content-Length");
        closeAfter_ = true;
        break;
    }
    if (!client_->parser().is_done()) closeAfter_ = true;  // its body was not all read
    if (closeAfter_) {
      h.set("Connection", "close");
    } else if (client_->version < 11) {
      h.set("Connection", "keep-alive");
    }
    if (!h.has("Date")) h.set("Date", http::currentHttpDate());
    return http::formatHead(http::statusLine(status), h);
  }

  // The head goes out with what of the body came along with it.
  void sendAnswerHead(Headers in, int status, ClientFraming framing, uint64_t length) {
    outgoing_ = clientHead(std::move(in), status, framing, length);
    answerStarted_ = true;
    size_t early = 0;
    if (framing == ClientFraming::Length) {
      early = static_cast<size_t>(std::min<uint64_t>(answerBuffer_.size(), length));
      left_ = length - early;
    }
    const auto data = answerBuffer_.data();
    const std::array<asio::const_buffer, 2> parts{asio::buffer(outgoing_),
                                                  asio::buffer(data.data(), early)};
    writeToClient(parts, [self = shared_from_this(), framing, early] {
      self->answerBuffer_.consume(early);
      switch (framing) {
        case ClientFraming::None:
          return self->answered(self->answerParser_->is_done());
        case ClientFraming::Length:
          if (self->left_ >= kSpliceAtLeast) return self->spliceBody();
          return self->copyBody();
        case ClientFraming::Chunked:
        case ClientFraming::UntilClose:
          return self->relayDecoded(framing == ClientFraming::Chunked);
      }
    });
  }

  // ---- answer bodies ----------------------------------------------------

  // The rest of a body of known length, read and written in pieces.
  void copyBody() {
    if (left_ == 0) return answered(true);
    piece_.resize(kPiece);
    waitFor(Wait::AnswerBody);
    upstream_.async_read_some(
        asio::buffer(piece_.data(), static_cast<size_t>(std::min<uint64_t>(left_, kPiece))),
        [self = shared_from_this()](error_code ec, size_t got) {
          if (self->upstreamGone()) return;
          if (ec) return self->cutShort("read upstream body", ec);
          self->left_ -= got;
          self->writeToClient(std::array{asio::const_buffer(self->piece_.data(), got)},
                              [self] { self->copyBody(); });
        });
  }

  // The rest of a large body of known length, from socket to socket
  // through a pipe, never copied through the process.
  void spliceBody() {
    if (!pipe_) {
      pipe_ = takePipe();
      if (!pipe_) return copyBody();
    }
    if (inPipe_ > 0) return drainPipe();
    if (left_ == 0) return answered(true);
    const ssize_t got =
        ::splice(upstream_.native_handle(), nullptr, pipe_->in.get(), nullptr,
                 std::min(left_, pipe_->capacity), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got > 0) {
      left_ -= static_cast<uint64_t>(got);
      inPipe_ = static_cast<size_t>(got);
      return drainPipe();
    }
    if (got == 0) return cutShort("read upstream body", asio::error::eof);
    if (errno == EINTR) return spliceBody();
    if (errno != EAGAIN) return cutShort("read upstream body", sysCode(errno));
    waitFor(Wait::AnswerBody);
    upstream_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->upstreamGone()) return;
      if (ec) return self->cutShort("read upstream body", ec);
      self->spliceBody();
    });
  }

  void drainPipe() {
    // A client that is gone raises SIGPIPE here, which the loop threads
    // hold back for good (EventLoops).
    const ssize_t put =
        ::splice(pipe_->out.get(), nullptr, client_->socket().native_handle(), nullptr, inPipe_,
                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (left_ > 0 ? SPLICE_F_MORE : 0));
    if (put > 0) {
      inPipe_ -= static_cast<size_t>(put);
      return spliceBody();
    }
    if (put < 0 && errno == EINTR) return drainPipe();
    if (put == 0 || errno != EAGAIN) return end(ClientEnding::Cut);  // the client is gone
    waitFor(Wait::WriteAnswer);
    client_->socket().async_wait(tcp::socket::wait_write,
                                 [self = shared_from_this()](error_code ec) {
                                   if (self->over_) return;
                                   if (ec) return self->end(ClientEnding::Cut);
                                   self->drainPipe();
                                 });
  }

  // Reads the next piece of a body whose end the parser finds; THEN gets
  // how many bytes arrived (0 is possible before the body ends).
  template <class Then>
  void readDecoded(Then then) {
    piece_.resize(kPiece);
    auto& body = answerParser_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    body.more = true;
    waitFor(Wait::AnswerBody);
    bhttp::async_read_some(upstream_, answerBuffer_, *answerParser_,
                           [self = shared_from_this(), then](error_code ec, size_t) mutable {
                             if (self->upstreamGone()) return;
                             if (ec == bhttp::error::need_buffer) ec = {};
                             if (ec) return self->cutShort("read upstream body", ec);
                             then(self->piece_.size() - self->answerParser_->get().body().size);
                           });
  }

  // Chunks or a body that ends with the connection: decoded and passed on
  // as it comes, so an answer that trickles (events, say) is not held back.
  void relayDecoded(bool chunked) {
    if (answerParser_->is_done()) {
      if (!chunked) return answered(true);
      return writeToClient(std::array{asio::buffer(std::string_view("0\r\n\r\n"))},
                           [self = shared_from_this()] { self->answered(true); });
    }
    readDecoded([self = shared_from_this(), chunked](size_t got) {
      if (got == 0) return self->relayDecoded(chunked);
      self->outgoing_ = chunked ? chunkHead(got) : std::string();
      const std::array<asio::const_buffer, 3> parts{
          asio::buffer(self->outgoing_), asio::buffer(self->piece_.data(), got),
          asio::buffer(chunked ? std::string_view("\r\n") : std::string_view())};
      self->writeToClient(parts, [self, chunked] { self->relayDecoded(chunked); });
    });
  }

  // An HTML page is read whole (up to the bound), rewritten and sent with
  // its new length.
  void readPage(Headers in, int status) {
    if (answerParser_->is_done() || page_.size() >= o_.maxHtmlBytes) {
      return sendPage(std::move(in), status);
    }
    readDecoded([self = shared_from_this(), in = std::move(in), status](size_t got) mutable {
      self->page_.append(self->piece_.data(),
                         std::min(got, self->o_.maxHtmlBytes - self->page_.size()));
      self->readPage(std::move(in), status);
    });
  }

  void sendPage(Headers in, int status) {
    const bool whole = answerParser_->is_done();
    auto decoded =
        http::decodeContent(std::move(page_), in.get("Content-Encoding"), o_.maxHtmlBytes);
    if (!decoded) return fail(decoded.error());
    auto rewritten = o_.rewriteHtml(std::move(*decoded));
    if (!rewritten) return fail(rewritten.error());
    in.remove("Content-Encoding");
    in.remove("ETag");
    page_ = std::move(*rewritten);
    outgoing_ = clientHead(std::move(in), status, ClientFraming::Length, page_.size());
    answerStarted_ = true;
    const std::array<asio::const_buffer, 2> parts{
        asio::buffer(outgoing_),
        asio::buffer(method_ == "HEAD" ? std::string_view() : std::string_view(page_))};
    writeToClient(parts, [self = shared_from_this(), whole] { self->answered(whole); });
  }

  // ---- the client side --------------------------------------------------

  // Writes PARTS whole, the deadline renewed by every piece the client
  // takes; THEN runs once all is out.
  template <class Buffers>
  void writeToClient(const Buffers& parts, std::function<void()> then) {
    clientOut_.assign(asio::buffer_sequence_begin(parts), asio::buffer_sequence_end(parts));
    continueWrite(std::move(then));
  }

  void continueWrite(std::function<void()> then) {
    if (!sendNow(client_->socket().native_handle(), clientOut_)) return end(ClientEnding::Cut);
    if (clientOut_.empty()) return then();
    waitFor(Wait::WriteAnswer);
    client_->socket().async_write_some(
        clientOut_, [self = shared_from_this(), then = std::move(then)](error_code ec, size_t n) {
          if (self->over_) return;
          if (ec) return self->end(ClientEnding::Cut);
          for (auto& part : self->clientOut_) {
            const size_t used = std::min(n, part.size());
            part += used;
            n -= used;
          }
          self->continueWrite(then);
        });
  }

  // Writes PARTS whole to the upstream; THEN gets how that went.
  template <class Buffers>
  void writeToUpstream(const Buffers& parts, std::function<void(error_code)> then) {
    upstreamOut_.assign(asio::buffer_sequence_begin(parts), asio::buffer_sequence_end(parts));
    if (!sendNow(upstream_.native_handle(), upstreamOut_)) return then(sysCode(errno));
    if (upstreamOut_.empty()) return then({});
    upstreamQuiet_ = false;  // the answer may come while the rest goes out
    waitFor(Wait::SendRequest);
    asio::async_write(upstream_, upstreamOut_,
                      [self = shared_from_this(), then = std::move(then)](error_code ec, size_t) {
                        if (self->upstreamGone()) return;
                        then(ec);
                      });
  }

  // ---- endings ----------------------------------------------------------

  // The client has its whole answer; UPSTREAMATEND: the upstream's answer
  // was read to its end (the connection may then serve another request).
  void answered(bool upstreamAtEnd) {
    upstreamAtEnd_ = upstreamAtEnd;
    if (pooled_ && keepUpstream_ && upstreamAtEnd) {
      const http::AnswerEnd answerEnd{.requestSent = requestSent_,
                                      .version = static_cast<int>(answerParser_->get().version()),
                                      .keepAlive = answerParser_->keep_alive(),
                                      .framing = framing_,
                                      .bodyComplete = true,
                                      .bytesBeyond = answerBuffer_.size() > 0};
      if (http::upstreamReusable(answerEnd)) o_.pool->keep(key_, std::move(upstream_));
    }
    end(closeAfter_ ? ClientEnding::Close : ClientEnding::Keep);
  }

  void cutShort(std::string_view what, const error_code& ec) {
    if (!isEnd(ec)) PB_LOG("http: proxy: {}: {}", what, ec.message());
    end(ClientEnding::Cut);
  }

  // No answer can be relayed: the client gets one of ours, or, once an
  // answer began, the cut.
  void fail(const Error& error, int status = 0) {
    if (answerStarted_) return end(ClientEnding::Cut);
    closeUpstream();
    http::RecordingResponseWriter made;
    made.headers = client_->answerHeaders;
    if (status != 0) {
      PB_LOG("http: proxy: {}", error.message());
      http::writeTextError(made, status, http::statusText(status));
    } else if (o_.onError) {
      o_.onError(made, error);
    } else {
      PB_LOG("http: proxy error: {}", error.message());
      http::writeTextError(made, 502, "Bad Gateway");
    }
    page_ = std::move(made.body);
    client_->answerHeaders = {};
    outgoing_ =
        clientHead(std::move(made.sentHeaders), made.status, ClientFraming::Length, page_.size());
    answerStarted_ = true;
    keepUpstream_ = false;
    const std::array<asio::const_buffer, 2> parts{
        asio::buffer(outgoing_),
        asio::buffer(method_ == "HEAD" ? std::string_view() : std::string_view(page_))};
    writeToClient(parts, [self = shared_from_this()] {
      self->end(self->closeAfter_ ? ClientEnding::Close : ClientEnding::Keep);
    });
  }

  void switchProtocols() {
    // The 101 goes out as the upstream sent it: Connection and Upgrade are
    // the point of this answer, not hop-by-hop noise.
    Headers switched = fieldsOf(*answerParser_);
    if (o_.editResponseHeaders) o_.editResponseHeaders(switched);
    std::string toClient = http::formatHead(http::statusLine(101), switched) +
                           beast::buffers_to_string(answerBuffer_.data());
    auto& pending = client_->buffer();
    std::string toUpstream = beast::buffers_to_string(pending.data());
    pending.consume(pending.size());
    over_ = true;
    timer_.cancel();
    error_code ignored;
    client_->socket().cancel(ignored);  // the watch
    startTunnel(std::move(client_), std::move(upstream_), std::move(toClient),
                std::move(toUpstream), o_.timeouts.progress);
  }

  // Its pending operation, if any, completes and finds it gone. Unless its
  // answer was read whole the connection is reset: an orderly close would
  // wait behind whatever the app has not taken, for as long as it takes
  // nothing.
  void closeUpstream() {
    upstreamClosed_ = true;
    error_code ignored;
    if (!upstreamAtEnd_ && upstream_.is_open()) {
      upstream_.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    upstream_.close(ignored);
    if (resolver_) resolver_->cancel();
  }
  bool upstreamGone() const { return over_ || upstreamClosed_; }

  void end(ClientEnding ending) {
    if (over_) return;
    over_ = true;
    timer_.cancel();
    closeUpstream();
    if (pipe_ && inPipe_ == 0) givePipeBack(std::move(*pipe_));
    pipe_.reset();
    error_code ignored;
    if (watching_) client_->socket().cancel(ignored);
    client_->release(ending);
  }

  // ---- the deadline -----------------------------------------------------

  // Starts WAIT with its own limit. The timer is moved only for a deadline
  // earlier than the one it is set for, so most waits cost no timer change:
  // an expiry that finds a later deadline sets itself again.
  void waitFor(Wait wait) {
    wait_ = wait;
    deadline_ = std::chrono::steady_clock::now() + waitLimit(wait, o_.timeouts);
    if (!timerSet_ || timer_.expiry() > deadline_) setTimer(deadline_);
  }

  void setTimer(std::chrono::steady_clock::time_point at) {
    timerSet_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;  // moved, or the exchange is over
      self->timerSet_ = false;
      if (self->over_) return;
      if (std::chrono::steady_clock::now() < self->deadline_)
        return self->setTimer(self->deadline_);
      self->stalled();
    });
  }

  void stalled() {
    const auto status = stallStatus(wait_, answerStarted_);
    if (!status) return end(ClientEnding::Cut);
    closeAfter_ = true;
    fail(Error(fmt::format("{} did not answer in time",
                           http::joinHostPort(o_.upstreamHost, o_.upstreamPort))),
         *status);
  }

  static error_code sysCode(int err) { return error_code(err, boost::system::system_category()); }

  std::unique_ptr<http::ClientStream> client_;
  ProxyOptions o_;
  tcp::socket upstream_;
  std::optional<tcp::resolver> resolver_;
  asio::steady_timer timer_;
  const std::string method_;
  const std::string clientIp_;
  const std::string upgrade_;
  const bool pooled_;
  const UpstreamKey key_;
  std::string requestHead_;
  bool chunkedBody_ = false;
  bool hasBody_ = false;
  bool continued_ = false;
  bool clientBodyRead_ = false;
  bool requestSent_ = false;
  bool reused_ = false;
  // Known to have nothing unread, in this turn of the loop.
  bool upstreamQuiet_ = false;
  bool closeAfter_ = false;
  bool answerStarted_ = false;
  bool keepUpstream_ = true;
  bool watching_ = false;
  bool clientSpoke_ = false;  // the watch brought bytes of a next request
  bool over_ = false;
  bool upstreamClosed_ = false;
  bool upstreamAtEnd_ = false;
  beast::flat_buffer answerBuffer_;
  std::optional<ResponseParser> answerParser_;
  http::BodyFraming framing_ = http::BodyFraming::None;
  std::vector<char> piece_;
  std::string outgoing_;
  std::string page_;
  std::vector<asio::const_buffer> clientOut_;
  std::vector<asio::const_buffer> upstreamOut_;
  uint64_t left_ = 0;  // of a body of known length
  std::optional<SplicePipe> pipe_;
  size_t inPipe_ = 0;  // bytes of the answer in the pipe
  Wait wait_ = Wait::Connect;
  std::chrono::steady_clock::time_point deadline_;
  bool timerSet_ = false;
};

}  // namespace

void reverseProxy(http::Request& r, http::ResponseWriter& w, ProxyOptions options) {
  auto client = w.takeOver();
  if (!client) {
    PB_LOG("http: proxy: the connection cannot be lent to an exchange");
    return http::writeTextError(w, 500, "Internal Server Error");
  }
  auto exchange = std::make_shared<Exchange>(r, std::move(client), std::move(options));
  // On the loop the exchange starts right away (nothing of it completes
  // before the handler returns); from a worker it starts on the loop.
  asio::dispatch(exchange->executor(), [exchange] { exchange->start(); });
}

}  // namespace pb::proxy
