// SPDX-License-Identifier: Apache-2.0
#pragma once
// Loopback helpers for the HTTP tests: a real server on 127.0.0.1:0 in the test
// process and a raw socket client that reads answers byte by byte as sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/unique_fd.hpp"
#include "router/http/server.hpp"

namespace pb::http::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler, ServerOptions options = {}) {
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
    // port() tells which one it was.
    auto s = Server::listen("127.0.0.1:0", std::move(handler), std::move(options));
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
    server_->start();
  }
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
};

// A listening socket on 127.0.0.1 at a port the kernel picks; RECEIVEBUFFER,
// when set, is the receive buffer its connections start with.
struct LoopbackListener {
  UniqueFd fd;
  uint16_t port = 0;
};

inline LoopbackListener listenOnLoopback(int receiveBuffer = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receiveBuffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("listen on loopback failed");
  }
  return {std::move(fd), ntohs(addr.sin_port)};
}

inline UniqueFd dial(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

inline void sendText(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A partial send goes round the loop again, and a failure ends it
    // silently.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits up to `ms` for one byte; "" on time-out or end of file.
inline std::string readByte(int fd, int ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return "";
  char c;
  if (::recv(fd, &c, 1, 0) != 1) return "";
  return std::string(1, c);
}

// The result is shorter than n if the peer stops; the time-out applies to each byte, not to the
// whole read.
inline std::string readExactly(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    auto b = readByte(fd);
    if (b.empty()) break;
    out += b;
  }
  return out;
}

// The line keeps its CR LF, so a blank line reads as "\r\n" and an empty result means that nothing
// came.
inline std::string readLine(int fd) {
  std::string line;
  while (!line.ends_with("\r\n")) {
    auto b = readByte(fd);
    if (b.empty()) break;
    line += b;
  }
  return line;
}

struct RawResponse {
  int status = 0;
  std::string head;                           // status line and fields as sent
  std::map<std::string, std::string> fields;  // lower-case names
  std::string body;
  bool closed = false;  // the server ended the connection after it
  // Gives "" for a missing field too; has() tells the two apart.
  std::string field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return fields.count(name) > 0; }
};

// MSG_PEEK leaves a waiting byte for the next read. Unread data or a time-out gives false; end of
// file or a receive error gives true.
inline bool peerClosed(int fd, int ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
}

// Reads one answer; HEAD answers and 1xx/204/304 carry no body.
inline RawResponse readResponse(int fd, bool headRequest = false) {
  RawResponse r;
  const std::string statusLine = readLine(fd);
  r.head = statusLine;
  // In "HTTP/1.1 200 OK" the code starts at offset 9. A shorter line leaves the status at 0, which
  // counts as below 200, so no body is awaited.
  if (statusLine.size() > 12) r.status = std::stoi(statusLine.substr(9, 3));
  for (;;) {
    const std::string line = readLine(fd);
    r.head += line;
    if (line == "\r\n" || line.empty()) break;
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The value starts after the colon and one blank, and the 4 taken off are those two plus CR
    // LF: "Age: 5\r\n" has 8 characters and its colon at 3, which leaves 1. A repeated field keeps
    // its last value.
    r.fields[name] = line.substr(colon + 2, line.size() - colon - 4);
  }
  const bool noBody = headRequest || r.status < 200 || r.status == 204 || r.status == 304;
  if (!noBody) {
    if (r.has("content-length")) {
      r.body = readExactly(fd, std::stoul(r.field("content-length")));
    } else if (r.field("transfer-encoding") == "chunked") {
      for (;;) {
        // Chunk sizes are hexadecimal, so "1a" means 26 bytes; the conversion stops at the CR.
        const size_t size = std::stoul(readLine(fd), nullptr, 16);
        if (size == 0) {
          // Takes the blank line after the zero chunk, so that it is not read as the start of the
          // next answer.
          readLine(fd);
          break;
        }
        r.body += readExactly(fd, size);
        readLine(fd);
      }
    } else {
      // Without a length the body runs until the server closes the connection or sends nothing for
      // 5 seconds.
      for (auto b = readByte(fd); !b.empty(); b = readByte(fd)) r.body += b;
    }
  }
  // Taken from the Connection field; peerClosed is what looks at the socket itself.
  r.closed = r.field("connection") == "close";
  return r;
}

}  // namespace pb::http::testing
