// SPDX-License-Identifier: Apache-2.0
#pragma once
// pb-term's listener and HTTP side on one event loop: requests are answered
// from http_routes, a terminal's WebSocket becomes a Viewer of the session
// of its client. A client is known by the value of the --auth-header field
// (all clients are one without it, or when a token is that value): it gets
// the session it had, as long as that one lives, and a new one otherwise.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "term/child_reaper.hpp"
#include "term/options.hpp"
#include "term/session.hpp"
#include "term/viewer.hpp"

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
  void openTerminal(boost::beast::tcp_stream stream, Viewer::Request request);
  void join(const std::shared_ptr<Viewer>& viewer, const std::optional<std::string>& user,
            WindowSize size);
  void stop();

  boost::asio::io_context& ioc_;
  const Options& options_;
  ChildReaper reaper_;
  TerminalContext context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set stopSignals_;
  unsigned clients_ = 0;
  bool stopping_ = false;
  std::list<std::weak_ptr<Viewer>> viewers_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by client
};

}  // namespace pb::term
