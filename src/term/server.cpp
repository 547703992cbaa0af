// SPDX-License-Identifier: Apache-2.0
#include "term/server.hpp"

#include <unistd.h>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/log.hpp"
#include "term/http_routes.hpp"

namespace pb::term {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request must arrive whole within this time, so idle or dribbling
// connections do not pile up.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// The command /usr/bin/top on a host named box gives "top (box)".
std::string titleFor(const Options& options) {
  std::string program = options.command.empty() ? "pb-term" : options.command.front();
  if (const size_t slash = program.rfind('/'); slash != std::string::npos)
    program.erase(0, slash + 1);
  return program + " (" + hostName() + ")";
}

// Splits the list at commas and trims blanks, so "chat, tty" matches on its second token. The
// comparison is exact: "TTY" does not match. An absent field gives one empty token, after which
// start is past the end and the loop stops.
bool offersTty(const Viewer::Request& request) {
  const std::string offered(request[bhttp::field::sec_websocket_protocol]);
  size_t start = 0;
  while (start <= offered.size()) {
    size_t end = offered.find(',', start);
    if (end == std::string::npos) end = offered.size();
    std::string_view token(offered.data() + start, end - start);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token == "tty") return true;
    start = end + 1;
  }
  return false;
}

// One plain HTTP connection: requests answered in turn until the client
// leaves or asks for the terminal's WebSocket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  using Upgrade = std::function<void(beast::tcp_stream, Viewer::Request)>;

  HttpConnection(tcp::socket socket, const Options& options, std::function<bool()> clientsFull,
                 Upgrade upgrade)
      : stream_(std::move(socket)),
        options_(options),
        clientsFull_(std::move(clientsFull)),
        upgrade_(std::move(upgrade)) {}

  // A parser serves a single message, so each request gets a new one, while buffer_ stays because
  // it may already hold the start of the next request. The deadline begins afresh here and also
  // covers writing the answer. The pending handler's self keeps the connection alive.
  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(kRequestTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->answer(self->parser_->release());
                      });
  }

 private:
  void answer(Viewer::Request request) {
    // Unset means the field is absent, as opposed to present but empty. This and info hold views
    // into request, which therefore must not be moved from before decide() returns.
    std::optional<std::string_view> authValue;
    if (!options_.authHeader.empty()) {
      if (auto it = request.find(options_.authHeader); it != request.end()) authValue = it->value();
    }
    const HttpRequestInfo info{request.method_string(), request.target(), authValue,
                               beast::websocket::is_upgrade(request), offersTty(request)};
    const Decision decision = decide(options_, info, clientsFull_());
    if (decision.acceptWebSocket) {
      // The 30 second request deadline would otherwise go along with the stream and cut the
      // terminal off.
      stream_.expires_never();
      return upgrade_(std::move(stream_), std::move(request));
    }
    auto response = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(decision.reply.status), request.version());
    for (const auto& [name, value] : decision.reply.headers) response->set(name, value);
    response->set(bhttp::field::server, "pb-term");
    // A HEAD answer carries the length of the body it leaves out.
    if (request.method() != bhttp::verb::head) response->body().assign(decision.reply.body);
    response->content_length(decision.reply.body.size());
    // An upgrade that is refused leaves the connection in an unknown state.
    response->keep_alive(request.keep_alive() && !info.websocketUpgrade);
    bhttp::async_write(stream_, *response,
                       [self = shared_from_this(), response](beast::error_code ec, size_t) {
                         if (ec || !response->keep_alive()) return self->close();
                         self->read();
                       });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  const Options& options_;
  std::function<bool()> clientsFull_;
  Upgrade upgrade_;
};

}  // namespace

Server::Server(asio::io_context& ioc, const Options& options, std::vector<std::string> environment)
    : ioc_(ioc),
      options_(options),
      reaper_(ioc),
      context_{options, reaper_, std::move(environment), titleFor(options)},
      acceptor_(ioc),
      stopSignals_(ioc, SIGTERM, SIGINT) {}

Status Server::listen() {
  beast::error_code ec;
  const auto address = asio::ip::make_address(options_.interface, ec);
  if (ec) return failf("listen: address \"{}\": {}", options_.interface, ec.message());
  const tcp::endpoint endpoint(address, options_.port);
  const std::string where = fmt::format("{}:{}", options_.interface, options_.port);
  if (acceptor_.open(endpoint.protocol(), ec); ec)
    return failf("listen {}: {}", where, ec.message());
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor_.bind(endpoint, ec); ec) return failf("listen {}: {}", where, ec.message());
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return failf("listen {}: {}", where, ec.message());
  }
  return {};
}

// Asks the socket rather than options_: with port 0 the system picks the number at bind.
uint16_t Server::port() const { return acceptor_.local_endpoint().port(); }

void Server::run() {
  stopSignals_.async_wait([this](const beast::error_code& ec, int) {
    if (!ec) stop();
  });
  accept();
  ioc_.run();
}

void Server::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor in stop() completes the pending accept with an error; returning here
    // keeps it from being armed again.
    if (stopping_) return;
    if (!ec) {
      serveConnection(std::move(socket));
    } else if (ec != asio::error::operation_aborted) {
      PB_LOG("pb-term: accept: {}", ec.message());
    }
    accept();
  });
}

void Server::serveConnection(tcp::socket socket) {
  // A maxClients of 0 means no limit. Only WebSockets count, not plain HTTP connections. The check
  // in answer() and the increment in openTerminal() happen within one handler, so two upgrades
  // cannot both take the last place.
  auto full = [this] { return options_.maxClients > 0 && clients_ >= options_.maxClients; };
  auto upgrade = [this](beast::tcp_stream stream, Viewer::Request request) {
    openTerminal(std::move(stream), std::move(request));
  };
  std::make_shared<HttpConnection>(std::move(socket), options_, full, upgrade)->read();
}

void Server::openTerminal(beast::tcp_stream stream, Viewer::Request request) {
  // A token is a secret, not a name: it never reaches the command.
  std::optional<std::string> user;
  if (!options_.authHeader.empty() && options_.authToken.empty()) {
    if (auto it = request.find(options_.authHeader); it != request.end())
      user = std::string(it->value());
  }
  ++clients_;
  auto viewer = std::make_shared<Viewer>(
      std::move(stream),
      [this, user](const std::shared_ptr<Viewer>& v, WindowSize size) { join(v, user, size); },
      [this] { --clients_; });
  std::erase_if(viewers_, [](const auto& v) { return v.expired(); });
  viewers_.push_back(viewer);
  viewer->start(std::move(request));
}

void Server::join(const std::shared_ptr<Viewer>& viewer, const std::optional<std::string>& user,
                  WindowSize size) {
  if (stopping_) return viewer->stop();
  const std::string client = user.value_or("");
  auto it = sessions_.find(client);
  // A session being hung up may still be in the map. It is replaced, not waited for, and lives on
  // through the pointers its own handlers hold until its command has ended.
  if (it == sessions_.end() || !it->second->joinable()) {
    auto session = Session::start(ioc_.get_executor(), context_, user, size, [this, client] {
      // Only an ended session is removed: a newer one may have taken the
      // client's place while this one was being hung up.
      if (auto ended = sessions_.find(client);
          ended != sessions_.end() && !ended->second->joinable()) {
        sessions_.erase(ended);
      }
    });
    if (!session) {
      const std::string text = "start command: " + session.error().message();
      PB_LOG("pb-term: {}", text);
      return viewer->failed(text);
    }
    it = sessions_.insert_or_assign(client, std::move(*session)).first;
  }
  // For a session already running, size takes effect only if this viewer becomes the writer.
  it->second->attach(viewer, size);
}

void Server::stop() {
  // Set first, so that a join() arriving during shutdown stops its viewer and starts no new
  // command.
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  for (const auto& weak : viewers_) {
    if (auto viewer = weak.lock()) viewer->stop();
  }
  // A copy, because hangUp() can lead through finishIfDone() to the callback that erases from
  // sessions_, which would upset a loop over the map itself.
  const auto sessions = sessions_;
  for (const auto& [client, session] : sessions) session->hangUp();
  // The loop ends by itself once the last command is reaped and the last
  // socket is closed; the reaper's own wait must not keep it alive.
  auto finish = [this] { ioc_.stop(); };
  // The reaper is asked, not sessions_, since a replaced session is no longer in the map while its
  // command may still be running. A command that ignores the hang-up is sent SIGKILL after 3
  // seconds, so shutdown can take about that long.
  if (reaper_.watched() == 0) return finish();
  reaper_.onIdle(finish);
}

}  // namespace pb::term
