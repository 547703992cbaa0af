// SPDX-License-Identifier: Apache-2.0
#include "router/http/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "common/log.hpp"
#include "router/http/body_read.hpp"
#include "router/http/client_stream.hpp"
#include "router/http/socket_io.hpp"
#include "router/http/wire.hpp"

namespace pb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Small answers are collected up to this size so they go out with a length.
constexpr size_t kSmallAnswer = 4096;
// Bodies relayed from a socket from this size on are moved in the kernel;
// below it a pipe costs more calls than a plain read and write.
constexpr uint64_t kSpliceAtLeast = 65536;

}  // namespace

// Empty parts are dropped, so a call with nothing to send succeeds without touching the socket.
// The parts are not copied and must stay valid until the return. On failure some bytes may already
// be out and the caller is not told how many, which is why ConnectionWriter then gives up the
// connection.
Status sendAll(tcp::socket& socket, std::initializer_list<std::string_view> parts,
               std::chrono::milliseconds timeout) {
  std::vector<iovec> pieces;
  for (auto part : parts) {
    if (!part.empty()) pieces.push_back({const_cast<char*>(part.data()), part.size()});
  }
  // poll takes a negative time as "wait forever", so the limit is kept between 0 and INT_MAX.
  const int waitMs = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT_MAX));
  size_t first = 0;
  while (first < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + first;
    message.msg_iovlen = pieces.size() - first;
    // MSG_DONTWAIT leaves the waiting to poll, with its limit; MSG_NOSIGNAL makes a closed peer an
    // EPIPE error instead of a SIGPIPE.
    ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Each byte taken starts the wait afresh: a slow reader goes on, one
      // that stopped reading fails here.
      pollfd ready{socket.native_handle(), POLLOUT, 0};
      const int rc = ::poll(&ready, 1, waitMs);
      if (rc == 0) return fail("write: the client takes nothing");
      if (rc < 0 && errno != EINTR) return std::unexpected(sysError("write", errno));
      continue;
    }
    if (sent < 0) return std::unexpected(sysError("write", errno));
    // Skips what was taken. With pieces of 10 and 5 bytes and 12 sent, the first is used up and
    // the second goes on from its third byte.
    for (auto left = static_cast<size_t>(sent); left > 0;) {
      iovec& piece = pieces[first];
      const size_t used = std::min(left, piece.iov_len);
      piece.iov_base = static_cast<char*>(piece.iov_base) + used;
      piece.iov_len -= used;
      left -= used;
      if (piece.iov_len == 0) ++first;
    }
  }
  return {};
}

// Sends nothing: it fixes the status and copies the fields to sent_, from which headFor makes the
// head. Changes to header() after this have no effect on the answer, and later calls are ignored.
void ConnectionWriter::writeHeader(int status) {
  if (wroteHeader_ || takenOver_) return;
  if (status < 100 || status > 999) {
    PB_LOG("http: invalid status code {}", status);
    status = 500;
  }
  wroteHeader_ = true;
  status_ = status;
  sent_ = headers_;
}

Status ConnectionWriter::write(std::string_view bytes) {
  if (takenOver_) return fail("http: the connection was lent to an exchange");
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowed())
    return fail("http: request method or response status code does not allow body");
  if (failed_) return fail("http: connection lost");
  if (!committed_) {
    // With 4000 bytes pending, 100 more would make 4100, over the limit of 4096: commit sends the
    // head with the 4000, then sendBody sends the 100. When collecting, everything stays pending
    // whatever its size.
    if (collect_ || pending_.size() + bytes.size() <= kSmallAnswer) {
      pending_.append(bytes);
      return {};
    }
    if (auto s = commit(false); !s) return s;
  }
  return sendBody(bytes);
}

// When collecting this succeeds without sending anything. After the commit nothing is held back,
// so there is nothing left to do.
Status ConnectionWriter::flush() {
  if (takenOver_ || failed_) return fail("http: connection lost");
  if (!wroteHeader_) writeHeader(200);
  if (!committed_ && !collect_) return commit(false);
  return {};
}

bool ConnectionWriter::handOff() {
  if (!collect_ || wroteHeader_) return false;
  handedOff_ = true;
  return true;
}

Status ConnectionWriter::writeFrom(int from, uint64_t bytes) {
  // A collected answer goes out whole after the handler: no splicing into it.
  if (collect_ || bytes < kSpliceAtLeast || head_ || takenOver_) {
    return ResponseWriter::writeFrom(from, bytes);
  }
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowed())
    return fail("http: request method or response status code does not allow body");
  if (failed_) return fail("http: connection lost");
  if (!committed_) {
    if (auto s = commit(false); !s) return s;
  }
  // Only a body with a declared length can take raw bytes; a chunked one needs a size line before
  // each piece. The commit above has already sent what was pending, so the order holds.
  if (framing_ != Framing::Length) return ResponseWriter::writeFrom(from, bytes);
  // bodySent_ never passes declared_, so this cannot wrap around. Unlike sendBody, which sends the
  // part that fits, this refuses before any byte moves.
  if (declared_ - bodySent_ < bytes)
    return fail("http: wrote more than the declared Content-Length");
  // The bytes go to the socket behind the writer's back: whatever happens,
  // the count below is all the writer needs to know of them.
  if (auto s = spliceExactly(from, socket_.native_handle(), bytes, writeTimeout_); !s) {
    failed_ = true;
    return s;
  }
  bodySent_ += bytes;
  return {};
}

// Possible only while the status is not yet written. Afterwards write and flush fail, and
// writeHeader and finish do nothing. lend_ must return a stream, as it is used at once.
std::unique_ptr<ClientStream> ConnectionWriter::takeOver() {
  if (committed_ || wroteHeader_ || takenOver_ || !lend_) return nullptr;
  takenOver_ = true;
  auto stream = lend_();
  // Nothing more is written through this writer.
  stream->answerHeaders = std::move(headers_);
  return stream;
}

// finish then leaves out the last chunk of an answer already begun, so the client can tell that it
// was cut short.
void ConnectionWriter::abort() {
  aborted_ = true;
  close_ = true;
}

void ConnectionWriter::finish() {
  if (takenOver_) return;
  if (aborted_) {
    if (!committed_) {
      failed_ = true;  // nothing sent at all: just drop the connection
    }
    return;
  }
  if (!wroteHeader_) writeHeader(200);
  if (collect_) {
    // The head is made before pending_ is cut, because its length may come from there: a HEAD
    // answer states the size of the body that is then dropped.
    collectedHead_ = headFor(true);
    if (head_ || framing_ == Framing::None) {
      pending_.clear();
    } else if (pending_.size() > declared_) {
      pending_.resize(declared_);
    }
    bodySent_ = pending_.size();
  } else if (!committed_) {
    (void)commit(true);
  } else if (framing_ == Framing::Chunked && !failed_) {
    if (!sendAll(socket_, {"0\r\n\r\n"}, writeTimeout_)) failed_ = true;
  }
  // If 80 of 100 declared bytes were sent, the client would take the next answer's first 20 for
  // the rest, so the connection cannot be used again.
  if (framing_ == Framing::Length && !head_ && bodySent_ < declared_) close_ = true;
  if (framing_ == Framing::UntilClose) close_ = true;
}

Status ConnectionWriter::sendInterim(std::string_view text) {
  // Once the head is out, an interim answer would land in the middle of the body.
  if (committed_ || failed_) return {};
  auto s = sendAll(socket_, {text}, writeTimeout_);
  if (!s) failed_ = true;
  return s;
}

Status ConnectionWriter::commit(bool final) {
  // headFor must see pending_ before it is moved out, since a final answer takes its length from
  // it.
  const std::string head = headFor(final);
  const std::string body = std::move(pending_);
  pending_.clear();
  return sendBody(body, head);
}

// A valid Content-Length set by the handler decides the framing. Otherwise a complete body gets
// its own length, an unfinished one goes chunked to HTTP/1.1 and until close to HTTP/1.0. It also
// sets framing_, declared_ and committed_, so it is to run once per answer.
std::string ConnectionWriter::headFor(bool final) {
  Headers h = sent_;
  framing_ = Framing::None;
  if (!bodyAllowed()) {
    h.remove("Transfer-Encoding");
    // A 304 may state the length that the full answer would have.
    if (status_ != 304) h.remove("Content-Length");
  } else {
    if (auto cl = h.find("Content-Length")) {
      try {
        size_t used = 0;
        declared_ = std::stoull(*cl, &used);
        // "12abc" stops after two characters and is dropped like a value that is no number or too
        // large.
        if (used != cl->size()) throw std::invalid_argument("length");
        framing_ = Framing::Length;
      } catch (const std::exception&) {
        h.remove("Content-Length");
      }
    }
    h.remove("Transfer-Encoding");
    if (framing_ == Framing::None) {
      if (final) {
        // A HEAD handler that wrote no body may simply have skipped it, so no length of 0 is
        // claimed.
        if (!(head_ && pending_.empty())) h.set("Content-Length", std::to_string(pending_.size()));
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
  if (!h.has("Date")) h.set("Date", currentHttpDate());
  committed_ = true;
  return formatHead(statusLine(status_), h);
}

Status ConnectionWriter::sendBody(std::string_view bytes, std::string_view head) {
  Status s;
  // An empty piece must not go out as a chunk: size zero would end the body.
  if (bytes.empty() || head_ || framing_ == Framing::None) {
    if (!head.empty()) s = sendAll(socket_, {head}, writeTimeout_);
  } else if (framing_ == Framing::Chunked) {
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    s = sendAll(socket_, {head, std::string_view(size, static_cast<size_t>(n)), bytes, "\r\n"},
                writeTimeout_);
  } else if (framing_ == Framing::Length) {
    // With 10 declared and 8 sent, 5 more bytes send 2 and fail the write. failed_ stays unset,
    // because the client got exactly what was declared.
    const uint64_t room = declared_ - bodySent_;
    const auto part = bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(room, bytes.size())));
    s = sendAll(socket_, {head, part}, writeTimeout_);
    bodySent_ += part.size();
    if (s && part.size() < bytes.size()) {
      return fail("http: wrote more than the declared Content-Length");
    }
  } else {
    s = sendAll(socket_, {head, bytes}, writeTimeout_);
  }
  if (!s) failed_ = true;
  return s;
}

Result<size_t> ConnectionBody::read(std::span<char> out) {
  if (failed_) return fail("read body: connection lost");
  if (parser_.is_done()) return 0;
  if (onLoop_) {
    // A handler that reads a body hands its request off first; a read here
    // would stop every connection of the loop.
    failed_ = true;
    return fail("read body: on an event loop");
  }
  if (expectContinue_ && !continued_) {
    // The client waits for this before sending the body; it is only sent
    // when a handler actually wants the body.
    continued_ = true;
    (void)writer_.sendInterim("HTTP/1.1 100 Continue\r\n\r\n");
  }
  IdleLimitedReads client(socket_, idleLimit_);
  // A read may take in only chunk framing and yield no body bytes. Returning that 0 would look
  // like the end of the body, so it reads on.
  for (;;) {
    beast::error_code ec;
    const size_t got = readBodyInto(client, buffer_, parser_, out, ec);
    if (ec) {
      failed_ = true;
      return failf("read body: {}", ec.message());
    }
    if (got > 0 || parser_.is_done()) return got;
  }
}

// nullopt means chunked, with a length not known beforehand; a request with neither field has no
// body, hence 0.
std::optional<uint64_t> ConnectionBody::declaredLength() const {
  if (auto n = parser_.content_length()) return *n;
  if (parser_.chunked()) return std::nullopt;
  return 0;
}

}  // namespace pb::http
