// SPDX-License-Identifier: Apache-2.0
#pragma once
// The plain-HTTP server. Sockets are waited on by the process's event loops
// (one per core, shared by every server), so a client that is idle or slow
// costs a socket and a small buffer, never a thread. A request is first given
// to its handler right on the loop when the server is told the handler hands
// off whatever may block (see ResponseWriter::handOff) or lends the
// connection to an exchange that runs on the loop (the app proxy, see
// ResponseWriter::takeOver); every other request, and every handed-off one,
// runs on a worker thread, where a handler may block for minutes (an
// install, an export) and holds up nobody else. With keep-alive the
// connection then returns to its loop. Reaching a complete head has a
// deadline; bodies and answers run as long as they keep going, and one that
// makes no progress for bodyIdleTimeout ends its connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "router/http/connection_budget.hpp"
#include "router/http/response.hpp"

namespace pb::http {

struct ServerOptions {
  // Request line plus header block; beyond it the client gets 431 and is cut off.
  uint32_t maxHeaderBytes = 1 << 20;
  // From accepting a connection, or from the first byte after an idle pause,
  // until the whole head is in; then 408 and the connection is closed.
  std::chrono::milliseconds headTimeout{20'000};
  // A kept-alive connection with no next request is closed after this, and
  // so is one whose client takes no bytes of an answer for this long.
  std::chrono::milliseconds idleTimeout{60'000};
  // A request body from which nothing arrives for this long fails to read and
  // the connection is closed; one that keeps coming, however slowly, goes on.
  // The same holds for a client that takes no byte of an answer a worker writes.
  std::chrono::milliseconds bodyIdleTimeout{30'000};
  // Where connections beyond its bounds are answered 503 and closed at once;
  // servers given the same budget share its places. None: one of the
  // server's own, bounded by the descriptor limit.
  std::shared_ptr<ConnectionBudget> budget = nullptr;
  // Which places of the budget the server's connections take.
  PortKind kind = PortKind::App;
  // The handler calls ResponseWriter::handOff() before anything that may
  // block, so requests are first given to it on the loop.
  bool answerOnLoop = false;
};

class Server {
 public:
  using Ended = std::function<void(const Status&)>;

  // Binds and listens on "host:port" exactly as given ("0.0.0.0:7600",
  // "127.0.0.1:0"); a bad address or a taken port fails here with a
  // "listen tcp ..." text. Nothing is accepted before start().
  static Result<std::unique_ptr<Server>> listen(std::string_view address, Handler handler,
                                                ServerOptions options = {});
  // Stops as shutdown() does; the port is free when this returns.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful after listening on port 0).
  uint16_t port() const;
  // Accepts connections on the event loops from now on. ENDED is called, on
  // a loop, when accepting fails for good (never after shutdown()).
  void start(Ended ended = {});
  // start(), then waits until serving ends; returns the error that ended it.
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
