#pragma once
// The plain-HTTP server: one listening socket, one thread per connection (so a
// handler that blocks for minutes, such as an install, holds up nobody else),
// keep-alive, streamed request bodies and no time-outs.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "router/http/response.hpp"

namespace pb::http {

struct ServerOptions {
  // Request line plus header block; beyond it the client gets 431 and is cut off.
  uint32_t maxHeaderBytes = 1 << 20;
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
  // finish on their own threads.
  void shutdown();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// listen + run: blocks while serving and returns only with the failure.
Status serve(std::string_view address, Handler handler, ServerOptions options = {});

}  // namespace pb::http
