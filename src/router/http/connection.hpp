// SPDX-License-Identifier: Apache-2.0
#pragma once
// One client connection as handlers see it: the answer they write to it and
// the request body they read from it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "router/http/request.hpp"
#include "router/http/response.hpp"

namespace pb::http {

// Writes every part, in order, as one gathered write; fails once the peer
// has taken no byte for TIMEOUT.
Status sendAll(boost::asio::ip::tcp::socket& socket, std::initializer_list<std::string_view> parts,
               std::chrono::milliseconds timeout);

// The answer. On a thread that may block, small ones are collected and sent
// with a length, longer ones go out chunked (HTTP/1.1) or until close
// (HTTP/1.0) as they are written; a client that takes nothing of them for
// WRITETIMEOUT fails the write. On an event loop the whole answer is
// collected instead and handed over by takeCollected(), for the loop to send
// without waiting; a handler there that needs more hands the request off.
class ConnectionWriter final : public ResponseWriter {
 public:
  enum class Mode { Send, Collect };
  // Lends the connection to an exchange (see takeOver()).
  using Lend = std::function<std::unique_ptr<ClientStream>()>;

  ConnectionWriter(boost::asio::ip::tcp::socket& socket, bool head, int version, bool keepAlive,
                   std::chrono::milliseconds writeTimeout, Lend lend, Mode mode = Mode::Send)
      : socket_(socket),
        head_(head),
        version_(version),
        close_(!keepAlive),
        collect_(mode == Mode::Collect),
        writeTimeout_(writeTimeout),
        lend_(std::move(lend)) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  Status write(std::string_view bytes) override;
  Status flush() override;
  bool headerWritten() const override { return wroteHeader_; }
  Status writeFrom(int from, uint64_t bytes) override;
  std::unique_ptr<ClientStream> takeOver() override;
  void abort() override;
  bool handOff() override;

  // After the handler: send whatever it left unsent and end the answer (when
  // collecting: make the head).
  void finish();
  // The head and body of a collected answer, after finish().
  struct Collected {
    std::string head;
    std::string body;
  };
  Collected takeCollected() { return {std::move(collectedHead_), std::move(pending_)}; }
  bool handedOff() const { return handedOff_; }
  Status sendInterim(std::string_view text);
  void mustClose() { close_ = true; }
  bool committed() const { return committed_; }
  bool takenOver() const { return takenOver_; }
  bool keepAlive() const { return !close_ && !failed_; }

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  bool bodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304); }
  Status commit(bool final);
  // Chooses the framing and makes the head; FINAL: the whole body is pending.
  std::string headFor(bool final);
  // Sends BYTES of the body in the chosen framing, with HEAD (the answer's
  // head, when it has not gone out yet) in front in the same write.
  Status sendBody(std::string_view bytes, std::string_view head = {});

  boost::asio::ip::tcp::socket& socket_;
  const bool head_;
  const int version_;
  bool close_;
  const bool collect_;
  const std::chrono::milliseconds writeTimeout_;
  Lend lend_;

  Headers headers_;
  Headers sent_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool failed_ = false;
  bool takenOver_ = false;
  bool aborted_ = false;
  bool handedOff_ = false;
  std::string pending_;
  std::string collectedHead_;
  Framing framing_ = Framing::None;
  uint64_t declared_ = 0;
  uint64_t bodySent_ = 0;
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// The request body, read on demand; "100 Continue" goes out on the first read.
// A read fails once the client has sent nothing for IDLELIMIT, and always on
// an event loop (ONLOOP), which must not wait for a client.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                 RequestParser& parser, ConnectionWriter& writer, bool expectContinue,
                 std::chrono::milliseconds idleLimit, bool onLoop)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        writer_(writer),
        expectContinue_(expectContinue),
        idleLimit_(idleLimit),
        onLoop_(onLoop) {}

  Result<size_t> read(std::span<char> out) override;
  std::optional<uint64_t> declaredLength() const override;
  bool finished() const { return parser_.is_done(); }
  bool failed() const { return failed_; }
  bool waitingForContinue() const { return expectContinue_ && !continued_; }

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  ConnectionWriter& writer_;
  bool expectContinue_;
  const std::chrono::milliseconds idleLimit_;
  const bool onLoop_;
  bool continued_ = false;
  bool failed_ = false;
};

}  // namespace pb::http
