#include "router/http/socket_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <thread>

#include "router/http/wire.hpp"

namespace pb::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<UniqueFd> connectWithTimeout(const std::string& host, uint16_t port,
                                    std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return failf("dial tcp {}: lookup: {}", joinHostPort(host, port), ec.message());
  std::string lastError = "no address";
  for (const auto& entry : results) {
    const auto ep = entry.endpoint();
    UniqueFd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(sysError("socket", errno));
    int rc = ::connect(fd.get(), ep.data(), static_cast<socklen_t>(ep.size()));
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 0) {
        lastError = "i/o timeout";
        continue;
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError != 0) {
        lastError = errnoText(soError);
        continue;
      }
      rc = 0;
    }
    if (rc != 0) {
      lastError = errnoText(errno);
      continue;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  return failf("dial tcp {}: connect: {}", joinHostPort(host, port), lastError);
}

bool writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Copies one direction of an upgraded connection until end of file, then
// passes the end on; a failure tears both directions down so the other pump
// wakes up too.
void pumpOneWay(int from, int to) {
  char buffer[32768];
  for (;;) {
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    if (n < 0 || !writeAllFd(to, std::string_view(buffer, static_cast<size_t>(n)))) {
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

void pumpBothWays(int client, int upstream) {
  std::thread toUpstream([&] { pumpOneWay(client, upstream); });
  pumpOneWay(upstream, client);
  toUpstream.join();
}

}  // namespace pb::http
