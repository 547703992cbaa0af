/*
 * Relays one client request to an upstream server and the answer back, on blocking sockets.
 * Exchange carries the state of a single call: run() formats the head once, gets a connection,
 * sends the request and reads the answer's head, with at most one second try, then relayAnswer()
 * picks how the body travels. Reading the head can pull in body bytes too, so buffer_ has to be
 * emptied before the socket is read directly. Until the client's header is written a failure can
 * still become an error answer; after that the connection can only be aborted.
 */
#include "router/http/proxy.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <optional>
#include <span>
#include <vector>

#include "common/log.hpp"
#include "router/http/body_read.hpp"
#include "router/http/socket_io.hpp"
#include "router/http/wire.hpp"

namespace pb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// Body pieces of answers that are decoded on the way (chunked, or ending
// with the connection).
constexpr size_t kDecodedPiece = 65536;
// What one read of the answer may take: a small answer comes whole with its
// head, a large one in large pieces.
constexpr size_t kAnswerRead = 65536;

// The cause goes to the log only; the client gets the bare status text.
void defaultError(ResponseWriter& w, const Error& error) {
  PB_LOG("http: proxy error: {}", error.message());
  writeTextError(w, 502, "Bad Gateway");
}

Headers responseHeaders(const ResponseParser& parser) {
  Headers h;
  for (const auto& field : parser.get()) {
    h.add(std::string(field.name_string()), std::string(field.value()));
  }
  return h;
}

// The upstream's blocking socket as beast's readers want a stream; counts
// what arrived, so a failure can tell whether any answer had begun.
class UpstreamStream {
 public:
  explicit UpstreamStream(int fd) : fd_(fd) {}

  // Fills just the first buffer that has room and returns, since a stream may read less than was
  // asked for.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::mutable_buffer into = *it;
      // A recv of zero bytes returns 0, which would be taken for the end of the connection below.
      if (into.size() == 0) continue;
      ssize_t n;
      do {
        n = ::recv(fd_, into.data(), into.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) {
        // Beast needs this exact code to finish a body that ends with the connection.
        ec = asio::error::eof;
        return 0;
      }
      received_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    return 0;
  }

  // Beast's stream requirements ask for a throwing overload next to the one with an error code.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  uint64_t received() const { return received_; }

 private:
  int fd_;
  uint64_t received_ = 0;
};

// Good for one run(). It keeps references to the request, the writer and the options, so all three
// must outlive it.
class Exchange {
 public:
  Exchange(Request& r, ResponseWriter& w, const ProxyOptions& o)
      : r_(r),
        w_(w),
        o_(o),
        head_(r.method() == "HEAD"),
        upgrade_(upgradeRequested(r.headers())),
        pooled_(o.pool != nullptr && upgrade_.empty()),
        key_{o.poolOwner, o.upstreamHost, o.upstreamPort} {}

  // Only the first try may take a kept connection. A second try always connects anew, and
  // retryAllowed() refuses after a fresh connection fails, so the loop ends after two rounds at
  // the latest.
  void run() {
    const std::string requestHead = formatRequestHead();
    for (bool firstTry = true;; firstTry = false) {
      const bool reused = firstTry && take();
      if (!reused) {
        auto fd = connectWithTimeout(o_.upstreamHost, o_.upstreamPort, o_.connectTimeout);
        if (!fd) return failed(fd.error());
        upstream_ = std::move(*fd);
      }
      auto answered = sendAndReadHead(requestHead);
      if (answered) break;
      // A failure on the client's side ends the exchange at once; another upstream connection
      // would not bring the body back.
      if (bodyError_) return failed(*bodyError_);
      const FailedAttempt attempt{.method = r_.method(),
                                  .reusedConnection = reused,
                                  .answerStarted = stream_->received() > 0,
                                  .clientBodyRead = clientBodyRead_};
      if (!retryAllowed(attempt)) return failed(answered.error());
    }
    relayAnswer();
  }

 private:
  bool take() {
    if (pooled_) upstream_ = o_.pool->take(key_);
    return static_cast<bool>(upstream_);
  }

  // Also sets chunkedBody_ and hasBody_, which sendAndReadHead() and sendBody() rely on, so it
  // must run before them. It edits a copy; the client's own headers stay as they were.
  std::string formatRequestHead() {
    Headers out = r_.headers();
    removeHopByHop(out);
    out.remove("Expect");  // we already answered 100-continue to the client ourselves
    out.remove("Content-Length");
    out.set("Host",
            o_.hostHeader.empty() ? joinHostPort(o_.upstreamHost, o_.upstreamPort) : o_.hostHeader);
    // removeHopByHop() has just dropped both fields, so an upgrade has to be asked for again on
    // this connection.
    if (!upgrade_.empty()) {
      out.set("Connection", "Upgrade");
      out.set("Upgrade", upgrade_);
    } else if (!pooled_) {
      // HTTP/1.1 connections stay open by default, and without a pool nothing would use this one
      // again.
      out.set("Connection", "close");
    }
    if (o_.forwardedFor) appendForwardedFor(out, r_.remoteIp());
    if (o_.editRequestHeaders) o_.editRequestHeaders(out);

    // The framing fields are set after the hook so that they match what sendBody() writes. An
    // unknown length means chunks. A declared 0 sends no body, yet POST, PUT and PATCH still say
    // "Content-Length: 0", while a GET gets neither field.
    const auto declared = r_.declaredBodyLength();
    chunkedBody_ = !declared.has_value();
    hasBody_ = chunkedBody_ || *declared > 0;
    if (chunkedBody_) {
      out.set("Transfer-Encoding", "chunked");
    } else if (*declared > 0 || r_.method() == "POST" || r_.method() == "PUT" ||
               r_.method() == "PATCH") {
      out.set("Content-Length", std::to_string(*declared));
    }

    std::string target = o_.target;
    if (target.empty()) {
      target = r_.rawPath();
      if (!r_.rawQuery().empty()) target += "?" + r_.rawQuery();
    }
    return formatHead(r_.method() + " " + target + " HTTP/1.1", out);
  }

  // Sends the request on the current connection and reads the answer's head
  // (interim answers are not relayed); fails when no head came.
  Status sendAndReadHead(std::string_view requestHead) {
    // A new stream counts from zero and the buffer is emptied, so bytes of a failed first try
    // neither block the retry nor mix with the new answer.
    stream_.emplace(upstream_.get());
    buffer_.clear();
    // Beast sizes its reads by the buffer's spare capacity, so this is what lets one recv take a
    // small answer whole.
    buffer_.reserve(kAnswerRead);
    requestSent_ = writeAllFd(upstream_.get(), requestHead) && (!hasBody_ || sendBody());
    // The upstream holds only part of the request and may go on waiting for the rest, so no answer
    // is read.
    if (!requestSent_ && bodyError_) return std::unexpected(*bodyError_);
    // Read the answer even when sending failed: the upstream may have
    // answered early and closed.
    for (;;) {
      // A parser handles one message only, so each interim answer needs a new one. buffer_ is
      // kept, as it may already hold the start of the next head.
      parser_.emplace();
      parser_->header_limit(1 << 20);
      // Beast limits body size by default, which would fail large downloads.
      parser_->body_limit(boost::none);
      // An answer to HEAD may state a Content-Length without a body; the parser would otherwise
      // wait for bytes that never come.
      if (head_) parser_->skip(true);
      beast::error_code ec;
      bhttp::read_header(*stream_, buffer_, *parser_, ec);
      if (ec) return failf("read upstream answer: {}", ec.message());
      const int status = parser_->get().result_int();
      // 101 is final although it is below 200, since the connection changes protocol after it.
      // Others, such as 100 or 103, are followed by another head.
      if (status == 101 || status >= 200) return {};
      if (!parser_->is_done()) {
        bhttp::read(*stream_, buffer_, *parser_, ec);
        // need_buffer only says that the parser has no memory to put body bytes in; the connection
        // itself has not failed.
        if (ec && ec != bhttp::error::need_buffer) {
          return failf("read upstream answer: {}", ec.message());
        }
      }
    }
  }

  // False means either side failed: bodyError_ is set when it was the client, and left empty when
  // writing to the upstream failed.
  bool sendBody() {
    std::vector<char> chunk(32768);
    for (;;) {
      auto got = r_.readBody(chunk);
      if (!got) {
        bodyError_ = got.error().wrap("read request body");
        return false;
      }
      if (*got == 0) break;
      // Set before the write, because bytes taken from the client cannot be read again for a retry
      // even if none reach the upstream.
      clientBodyRead_ = true;
      const std::string_view data(chunk.data(), *got);
      bool ok;
      if (chunkedBody_) {
        char size[32];
        // A full piece of 32768 bytes goes out as "8000", the data and a line end. An empty piece
        // never gets here; its size line would end the body early.
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        ok = writeAllFd(upstream_.get(), std::string_view(size, static_cast<size_t>(n))) &&
             writeAllFd(upstream_.get(), data) && writeAllFd(upstream_.get(), "\r\n");
      } else {
        ok = writeAllFd(upstream_.get(), data);
      }
      if (!ok) return false;
    }
    // Chunks need the closing zero chunk; a body of declared length ends by its count.
    return !chunkedBody_ || writeAllFd(upstream_.get(), "0\r\n\r\n");
  }

  // Status, length and chunking are taken from the parser, not from the edited headers, so a hook
  // cannot change how the body is read.
  void relayAnswer() {
    const int status = parser_->get().result_int();
    if (status == 101) {
      if (upgrade_.empty()) return failed(Error("upstream switched protocols unasked"));
      return switchProtocols();
    }
    Headers in = responseHeaders(*parser_);
    removeHopByHop(in);
    if (o_.editResponseHeaders) o_.editResponseHeaders(in);
    // Runs after the hook, so it sees a Location the hook has set or changed.
    if (o_.rewriteLocation) {
      if (auto location = in.find("Location")) in.set("Location", o_.rewriteLocation(*location));
    }
    const auto length = parser_->content_length();
    const BodyFraming framing =
        answerFraming(head_, status, length ? std::optional<uint64_t>(*length) : std::nullopt,
                      parser_->chunked());
    if (o_.rewriteHtml && framing != BodyFraming::None && isHtml(in.get("Content-Type"))) {
      // relayRewritten() answers its own failures, so false here only means that the connection is
      // not kept.
      if (relayRewritten(std::move(in), status)) keepIfReusable(framing);
      return;
    }
    bool complete = false;
    if (framing == BodyFraming::Length) {
      complete = relayLength(std::move(in), status, *length);
    } else {
      // An answer without a body keeps the field, so a HEAD request still learns the size.
      if (framing != BodyFraming::None) in.remove("Content-Length");
      writeHeader(in, status);
      complete = framing == BodyFraming::None ? parser_->is_done() : relayDecoded();
    }
    // The header is already out, so cutting the connection is the only way left to show the client
    // that the body is incomplete.
    if (!complete) return w_.abort();
    keepIfReusable(framing);
  }

  void writeHeader(const Headers& in, int status) {
    for (const auto& [name, value] : in.fields()) w_.header().add(name, value);
    w_.writeHeader(status);
  }

  // The body as it is: what came with the head, then the rest straight from
  // the socket. Bytes beyond the length are not passed on.
  bool relayLength(Headers in, int status, uint64_t length) {
    in.set("Content-Length", std::to_string(length));
    writeHeader(in, status);
    // With a length of 100000 and 60000 bytes buffered, 60000 are written here and 40000 come from
    // the socket. The parser never sees this body, so completeness is judged by the count.
    const auto early = std::min<uint64_t>(buffer_.size(), length);
    if (early > 0) {
      const auto data = buffer_.data();
      if (!w_.write(std::string_view(static_cast<const char*>(data.data()), early))) return false;
      // What remains in buffer_ afterwards lies beyond the answer, and keepIfReusable() refuses
      // the connection for it.
      buffer_.consume(early);
    }
    if (early == length) return true;
    if (auto s = w_.writeFrom(upstream_.get(), length - early); !s) {
      PB_LOG("http: proxy: relay body: {}", s.error().message());
      return false;
    }
    return true;
  }

  // A body whose end the parser finds (chunks, or the connection's end):
  // decoded and passed on in pieces. What arrived goes out before waiting
  // for more, so an answer that trickles (events, say) is not held back.
  bool relayDecoded() {
    std::vector<char> piece(kDecodedPiece);
    while (!parser_->is_done()) {
      beast::error_code ec;
      const size_t got = readBodyInto(*stream_, buffer_, *parser_, std::span<char>(piece), ec);
      if (ec) return false;
      if (got > 0 && !w_.write(std::string_view(piece.data(), got))) return false;
      if (!parser_->is_done() && buffer_.size() == 0 && !w_.flush()) return false;
    }
    return true;
  }

  // The page read whole, rewritten and sent with its new length; a failure
  // is answered here. True when the upstream's answer was read to its end.
  bool relayRewritten(Headers in, int status) {
    std::string page;
    std::vector<char> piece(kDecodedPiece);
    while (!parser_->is_done() && page.size() < o_.maxHtmlBytes) {
      beast::error_code ec;
      const size_t got = readBodyInto(*stream_, buffer_, *parser_, std::span<char>(piece), ec);
      if (ec) {
        failed(Error(fmt::format("read upstream body: {}", ec.message())));
        return false;
      }
      // Cuts the last piece at the limit: with a limit of 100000, a first piece of 65536 leaves
      // room for 34464 more.
      page.append(piece.data(), std::min(got, o_.maxHtmlBytes - page.size()));
    }
    // False when the limit ended the loop early. The unread rest would then be taken for the next
    // answer, so the connection must not be kept.
    const bool whole = parser_->is_done();
    // The limit holds twice: above for the bytes as received, here for the page after
    // decompression.
    auto decoded = decodeContent(std::move(page), in.get("Content-Encoding"), o_.maxHtmlBytes);
    if (!decoded) {
      failed(decoded.error());
      return false;
    }
    auto rewritten = o_.rewriteHtml(std::move(*decoded));
    if (!rewritten) {
      failed(rewritten.error());
      return false;
    }
    in.remove("Content-Encoding");
    // The tag names the upstream's bytes, which are no longer what the client gets.
    in.remove("ETag");
    in.set("Content-Length", std::to_string(rewritten->size()));
    // Nothing has reached the client before this point, which is why the failures above can still
    // be answered with an error.
    writeHeader(in, status);
    (void)w_.write(*rewritten);
    return whole;
  }

  // Callers come here only once the answer was read to its end, hence the fixed bodyComplete. The
  // connection moves into the pool, so upstream_ must not be used afterwards.
  void keepIfReusable(BodyFraming framing) {
    if (!pooled_) return;
    const AnswerEnd end{.requestSent = requestSent_,
                        .version = static_cast<int>(parser_->get().version()),
                        .keepAlive = parser_->keep_alive(),
                        .framing = framing,
                        .bodyComplete = true,
                        .bytesBeyond = buffer_.size() > 0};
    if (upstreamReusable(end)) o_.pool->keep(key_, std::move(upstream_));
  }

  void failed(const Error& error) {
    if (w_.headerWritten()) return w_.abort();
    if (o_.onError) return o_.onError(w_, error);
    defaultError(w_, error);
  }

  // Takes the client's socket away from the writer and joins it to the upstream's. Both sides may
  // have sent bytes early: those behind the 101 go to the client after the head, and the client's
  // pending ones go upstream, all before pumping starts, or the streams would lose data or order.
  void switchProtocols() {
    auto client = w_.hijack();
    if (!client) return failed(client.error());
    // The 101 goes out as the upstream sent it: Connection and Upgrade are
    // the point of this answer, not hop-by-hop noise.
    Headers switched = responseHeaders(*parser_);
    if (o_.editResponseHeaders) o_.editResponseHeaders(switched);
    const std::string head = formatHead(statusLine(101), switched);
    const std::string early = beast::buffers_to_string(buffer_.data());
    if (!writeAllFd(client->fd.get(), head) || !writeAllFd(client->fd.get(), early) ||
        !writeAllFd(upstream_.get(), client->pending)) {
      // The writer no longer owns the connection, so no error answer is possible.
      return;
    }
    pumpBothWays(client->fd.get(), upstream_.get());
  }

  Request& r_;
  ResponseWriter& w_;
  const ProxyOptions& o_;
  const bool head_;
  // Must stay declared before pooled_, whose initializer reads it: a connection meant for an
  // upgrade never comes from the pool.
  const std::string upgrade_;
  const bool pooled_;
  const UpstreamKey key_;
  bool chunkedBody_ = false;
  bool hasBody_ = false;
  bool clientBodyRead_ = false;
  bool requestSent_ = false;
  std::optional<Error> bodyError_;
  UniqueFd upstream_;
  std::optional<UpstreamStream> stream_;
  beast::flat_buffer buffer_;
  std::optional<ResponseParser> parser_;
};

}  // namespace

void reverseProxy(Request& r, ResponseWriter& w, const ProxyOptions& options) {
  Exchange(r, w, options).run();
}

}  // namespace pb::http
