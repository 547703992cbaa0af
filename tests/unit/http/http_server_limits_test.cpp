// The server's guards against idle, slow and too many clients, over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "support/http_test_support.hpp"

namespace pb::http {
namespace {

using namespace pb::http::testing;
using std::chrono::milliseconds;

void lengthOfBody(Request& r, ResponseWriter& w) {
  auto body = r.readAllBody();
  (void)w.write(body ? std::to_string(body->size()) : body.error().message());
}

UniqueFd dialFrom(uint16_t port, const char* source) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    throw std::runtime_error("dial from " + std::string(source) + " failed");
  }
  return fd;
}

const ServerOptions kShortDeadlines{.headTimeout = milliseconds(300),
                                    .idleTimeout = milliseconds(300)};

TEST(HttpServerLimits, UnfinishedHeadsAreClosedAtTheDeadline) {
  LoopbackServer server(lengthOfBody, kShortDeadlines);
  auto half = dial(server.port());
  sendText(half.get(), "GET /x HT");
  const auto answer = readResponse(half.get());
  EXPECT_EQ(answer.status, 408);
  EXPECT_TRUE(answer.closed);
  EXPECT_TRUE(peerClosed(half.get(), 5000));

  // A client that says nothing is closed without an answer.
  auto silent = dial(server.port());
  EXPECT_TRUE(peerClosed(silent.get(), 5000));
  EXPECT_EQ(readByte(silent.get(), 100), "");
}

TEST(HttpServerLimits, StreamsUnderWayOutliveTheDeadlines) {
  LoopbackServer server(
      [](Request& r, ResponseWriter& w) {
        if (r.path() == "/upload") return lengthOfBody(r, w);
        for (int i = 0; i < 6; ++i) {
          (void)w.write(std::string(5000, 'x'));
          (void)w.flush();
          std::this_thread::sleep_for(milliseconds(100));
        }
      },
      kShortDeadlines);
  // The body trickles in over twice the head deadline.
  auto upload = dial(server.port());
  sendText(upload.get(), "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n");
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    sendText(upload.get(), "b");
  }
  EXPECT_EQ(readResponse(upload.get()).body, "8");

  auto download = dial(server.port());
  sendText(download.get(), "GET /download HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(download.get()).body.size(), 30000u);
}

TEST(HttpServerLimits, IdleKeptAliveConnectionIsClosed) {
  LoopbackServer server(lengthOfBody, kShortDeadlines);
  auto conn = dial(server.port());
  for (int i = 0; i < 2; ++i) {
    sendText(conn.get(), "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
    const auto answer = readResponse(conn.get());
    EXPECT_EQ(answer.body, "3");
    EXPECT_FALSE(answer.closed);
  }
  EXPECT_TRUE(peerClosed(conn.get(), 5000));
  EXPECT_EQ(readByte(conn.get(), 100), "");
}

// The connection is refused while the server still counts the one closed
// just before; it notices the close on its own loop.
RawResponse askUntilAdmitted(uint16_t port, const char* source) {
  RawResponse answer;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto conn = dialFrom(port, source);
    sendText(conn.get(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    answer = readResponse(conn.get());
    if (answer.status == 200) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return answer;
}

TEST(HttpServerLimits, ConnectionsBeyondTheBoundsGet503) {
  LoopbackServer server(lengthOfBody,
                        ServerOptions{.maxConnections = 3, .maxConnectionsPerAddress = 2});
  auto first = dialFrom(server.port(), "127.0.0.1");
  auto second = dialFrom(server.port(), "127.0.0.1");
  sendText(first.get(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(first.get()).status, 200);

  // Per address: a third from the same one is refused, another address is not.
  auto sameAddress = dialFrom(server.port(), "127.0.0.1");
  const auto refused = readResponse(sameAddress.get());
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(peerClosed(sameAddress.get()));
  auto other = dialFrom(server.port(), "127.0.0.2");
  sendText(other.get(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(other.get()).status, 200);

  // In all: the fourth is refused whatever its address.
  auto fourth = dialFrom(server.port(), "127.0.0.3");
  EXPECT_EQ(readResponse(fourth.get()).status, 503);

  // A closed connection gives its place back.
  first.reset();
  EXPECT_EQ(askUntilAdmitted(server.port(), "127.0.0.1").status, 200);
}

}  // namespace
}  // namespace pb::http
