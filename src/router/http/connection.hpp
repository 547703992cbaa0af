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
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "router/http/request.hpp"
#include "router/http/response.hpp"

namespace pb::http {

// Writes every part, in order, as one gathered write.
Status sendAll(boost::asio::ip::tcp::socket& socket, std::initializer_list<std::string_view> parts);

// The answer. On a thread that may block, small ones are collected and sent
// with a length, longer ones go out chunked (HTTP/1.1) or until close
// (HTTP/1.0) as they are written. On an event loop the whole answer is
// collected instead and handed over by takeCollected(), for the loop to send
// without waiting; a handler there that needs more hands the request off.
class ConnectionWriter final : public ResponseWriter {
 public:
  enum class Mode { Send, Collect };

  ConnectionWriter(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                   bool head, int version, bool keepAlive, std::function<void()> forget,
                   Mode mode = Mode::Send)
      : socket_(socket),
        buffer_(buffer),
        head_(head),
        version_(version),
        close_(!keepAlive),
        collect_(mode == Mode::Collect),
        forget_(std::move(forget)) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  Status write(std::string_view bytes) override;
  Status flush() override;
  bool headerWritten() const override { return wroteHeader_; }
  Status writeFrom(int from, uint64_t bytes) override;
  Result<HijackedConnection> hijack() override;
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
  bool hijacked() const { return hijacked_; }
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
  boost::beast::flat_buffer& buffer_;
  const bool head_;
  const int version_;
  bool close_;
  const bool collect_;
  std::function<void()> forget_;

  Headers headers_;
  Headers sent_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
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
// A read fails once the client has sent nothing for IDLELIMIT.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                 RequestParser& parser, ConnectionWriter& writer, bool expectContinue,
                 std::chrono::milliseconds idleLimit)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        writer_(writer),
        expectContinue_(expectContinue),
        idleLimit_(idleLimit) {}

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
  bool continued_ = false;
  bool failed_ = false;
};

}  // namespace pb::http
