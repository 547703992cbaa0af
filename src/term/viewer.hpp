// SPDX-License-Identifier: Apache-2.0
#pragma once
// One browser's WebSocket on a session. Each viewer has its own queue, its
// own pings and its own pause: a viewer that asks for a pause, or cannot take
// output as fast as the command writes it, is left behind instead of
// holding up the command or the other viewers. Its queued output is dropped
// once it exceeds a bound, and when it can take output again it is brought
// up to date from the session's ring.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "term/protocol.hpp"

namespace pb::term {

class Session;

class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  // Finds or starts the session for this viewer once its first message gave
  // the size; it then calls joined() or failed().
  using Join = std::function<void(const std::shared_ptr<Viewer>&, WindowSize)>;

  // onGone runs once, when the WebSocket has ended.
  Viewer(boost::beast::tcp_stream stream, Join join, std::function<void()> onGone);

  void start(Request request);

  void joined(std::shared_ptr<Session> session);
  // The command could not be started: the text is shown and the socket closed.
  void failed(const std::string& text);
  // Messages from the session. Control messages are never dropped; output
  // may be, while the viewer is behind.
  void sendControl(std::string message);
  void sendOutput(std::string_view bytes);
  // The command has ended: what is queued goes out, then the close code.
  void end(uint16_t closeCode);
  // The server is going away: the socket is dropped now.
  void stop();

 private:
  struct Outgoing {
    std::string message;
    bool output;
  };

  void readMessage();
  void onMessage(const std::string& message);
  void queue(std::string message, bool output);
  void writeNext();
  void catchUp();
  void closeWith(uint16_t code);
  void gone();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  Join join_;
  std::function<void()> onGone_;
  std::shared_ptr<Session> session_;
  Request request_;
  boost::beast::flat_buffer incoming_;

  std::deque<Outgoing> outgoing_;
  size_t queuedOutputBytes_ = 0;
  bool writing_ = false;
  bool paused_ = false;
  bool behind_ = false;
  bool started_ = false;
  std::optional<uint16_t> endCode_;
  bool closing_ = false;
  bool gone_ = false;
};

}  // namespace pb::term
