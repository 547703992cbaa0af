#pragma once
// pb-term's listener and HTTP side on one event loop: requests are answered
// from http_routes, a terminal's WebSocket becomes a TerminalSession.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <list>
#include <memory>

#include "common/error.hpp"
#include "term/child_reaper.hpp"
#include "term/options.hpp"
#include "term/terminal_session.hpp"

namespace pb::term {

class Server {
 public:
  Server(boost::asio::io_context& ioc, const Options& options,
         std::vector<std::string> environment);

  // Binds the listening socket; the error names the address.
  Status listen();
  uint16_t port() const;
  // Serves until SIGTERM or SIGINT, then hangs up every terminal and returns
  // once their commands have ended.
  void run();

 private:
  void accept();
  void serveConnection(boost::asio::ip::tcp::socket socket);
  void openTerminal(boost::beast::tcp_stream stream, TerminalSession::Request request);
  void stop();

  boost::asio::io_context& ioc_;
  const Options& options_;
  ChildReaper reaper_;
  TerminalContext context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set stopSignals_;
  unsigned clients_ = 0;
  bool stopping_ = false;
  std::list<std::weak_ptr<TerminalSession>> sessions_;
};

}  // namespace pb::term
