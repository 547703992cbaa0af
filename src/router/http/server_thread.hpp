#pragma once
// A server that serves on a thread of its own until it is destroyed: what a
// listener opened and closed while the router runs needs.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "router/http/server.hpp"

namespace pb::http {

class ServerThread {
 public:
  // Called on the server's thread when serving ends other than by the
  // destruction, with the error that ended it.
  using Ended = std::function<void(const Status&)>;

  // Listens at once, so a bad address or a taken port fails here, then
  // serves on a new thread.
  static Result<std::unique_ptr<ServerThread>> start(std::string_view address, Handler handler,
                                                     ServerOptions options, Ended ended);
  // Stops accepting, cuts the open connections and waits for the thread;
  // handlers still running finish on their own threads.
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  uint16_t port() const { return server_->port(); }

 private:
  explicit ServerThread(std::unique_ptr<Server> server) : server_(std::move(server)) {}

  std::unique_ptr<Server> server_;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace pb::http
