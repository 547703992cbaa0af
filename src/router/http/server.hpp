#pragma once
// The plain-HTTP server. One event-loop thread accepts connections and reads
// request heads, so a client that is idle or slow costs a socket and a small
// buffer, never a thread. Once a head is complete the request runs on a thread
// of its own (a handler may block for minutes, such as an install, and holds
// up nobody else), and with keep-alive the connection then returns to the loop.
// Only reaching a complete head has deadlines: bodies, downloads and hijacked
// streams run as long as they keep going (a request body that stops coming
// altogether is given up after a pause).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "router/http/response.hpp"

namespace pb::http {

struct ServerOptions {
  // Request line plus header block; beyond it the client gets 431 and is cut off.
  uint32_t maxHeaderBytes = 1 << 20;
  // From accepting a connection, or from the first byte after an idle pause,
  // until the whole head is in; then 408 and the connection is closed.
  std::chrono::milliseconds headTimeout{20'000};
  // A kept-alive connection with no next request is closed after this.
  std::chrono::milliseconds idleTimeout{60'000};
  // A request body from which nothing arrives for this long fails to read and
  // the connection is closed; one that keeps coming, however slowly, goes on.
  std::chrono::milliseconds bodyIdleTimeout{30'000};
  // Beyond these, a new connection is answered 503 and closed at once.
  uint32_t maxConnections = 10'000;
  uint32_t maxConnectionsPerAddress = 1'000;
};

class Server {
 public:
  // Binds and listens on "host:port" exactly as given ("0.0.0.0:7600",
  // "127.0.0.1:0"); a bad address or a taken port fails here with a
  // "listen tcp ..." text.
  static Result<std::unique_ptr<Server>> listen(std::string_view address, Handler handler,
                                                ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful after listening on port 0).
  uint16_t port() const;
  // Accepts until shutdown(); returns the error that ended serving, if any.
  Status run();
  // Stops accepting and cuts every open connection; handlers still running
  // finish on their own threads. Safe from any thread.
  void shutdown();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pb::http
