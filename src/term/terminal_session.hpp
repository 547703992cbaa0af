#pragma once
// One browser terminal: the WebSocket on one side, the command's PTY on the
// other. Output is read from the PTY only once the previous piece has been
// taken by the socket, and not at all while the browser has paused it, so a
// slow browser slows the command instead of filling pb-term's memory.

#include <sys/types.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "term/child_reaper.hpp"
#include "term/options.hpp"

namespace pb::term {

struct TerminalContext {
  const Options& options;
  ChildReaper& reaper;
  std::vector<std::string> environment;  // the server's own, at start
  std::string title;
};

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // onClientGone runs once, when the WebSocket has ended.
  TerminalSession(boost::beast::tcp_stream stream, TerminalContext& context,
                  std::optional<std::string> user, std::function<void()> onClientGone);

  void start(Request request);
  // The server is going away: drop the browser, hang up the command.
  void stop();

 private:
  void readMessage();
  void onMessage(const std::string& message);
  void startCommand(const std::string& message);
  void writeInput(std::string bytes);
  void send(std::string message);
  void writeNext();
  void readPty();
  void onCommandExit(int waitStatus);
  void finishIfDone();
  void closeWith(uint16_t code);
  void clientGone();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::asio::posix::stream_descriptor pty_;
  boost::asio::steady_timer graceTimer_;
  TerminalContext& context_;
  std::optional<std::string> user_;
  std::function<void()> onClientGone_;

  pid_t pid_ = -1;
  int waitStatus_ = 0;
  bool started_ = false;
  bool paused_ = false;
  bool readingPty_ = false;
  bool ptyEnded_ = false;
  bool exited_ = false;
  bool closing_ = false;
  bool gone_ = false;
  bool writing_ = false;
  std::deque<std::string> outgoing_;
  std::array<char, 16384> ptyBuffer_{};
  boost::beast::flat_buffer incoming_;
  Request request_;
};

}  // namespace pb::term
