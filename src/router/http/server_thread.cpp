/*
 * Binds on the caller's thread, then lets a second thread block in run() until serving fails or
 * the destructor shuts the server down and joins it.
 */
#include "router/http/server_thread.hpp"

namespace pb::http {

Result<std::unique_ptr<ServerThread>> ServerThread::start(std::string_view address, Handler handler,
                                                          ServerOptions options, Ended ended) {
  auto server = Server::listen(address, std::move(handler), options);
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<ServerThread> serving(new ServerThread(std::move(*server)));
  ServerThread* self = serving.get();
  self->thread_ = std::thread([self, ended = std::move(ended)] {
    const Status status = self->server_->run();
    if (!self->closing_ && ended) ended(status);
  });
  return serving;
}

ServerThread::~ServerThread() {
  // Set before shutdown() makes run() return, so the thread doesn't report a wanted stop through
  // ended.
  closing_ = true;
  server_->shutdown();
  if (thread_.joinable()) thread_.join();
}

}  // namespace pb::http
