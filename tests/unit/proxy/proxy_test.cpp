// SPDX-License-Identifier: Apache-2.0
// The reverse proxy against an upstream that says exactly what each test
// scripts, byte for byte, over loopback: framing of relayed bodies, kept
// connections, and upstreams that break the rules.
#include "router/proxy/proxy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/http_test_support.hpp"

namespace pb::proxy {
namespace {

using namespace pb::http;
using namespace pb::http::testing;

// Reads one request head (and a body of the length it declares); "" once
// the connection has ended.
std::string readRequest(int fd) {
  std::string head = readLine(fd);
  if (head.empty()) return "";
  while (!head.ends_with("\r\n\r\n")) {
    const auto line = readLine(fd);
    if (line.empty()) return "";
    head += line;
  }
  if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
    head += readExactly(fd, std::stoul(head.substr(at + 16)));
  }
  return head;
}

// What a scripted upstream does with the Nth request (from 0) of one
// connection: the bytes to send, and whether the connection goes on.
struct Reply {
  std::string bytes;
  bool keepOpen = true;
};
using Script = std::function<Reply(const std::string& request, int nth)>;

// A listener on 127.0.0.1 that answers by SCRIPT and counts connections.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(Script script) : script_(std::move(script)) {
    auto listening = listenOnLoopback();
    listener_ = std::move(listening.fd);
    port_ = listening.port;
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~ScriptedUpstream() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    const std::lock_guard lock(mutex_);
    for (auto& fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : servers_) t.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      const std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    for (int nth = 0;; ++nth) {
      const std::string request = readRequest(fd);
      if (request.empty()) break;
      const Reply reply = script_(request, nth);
      sendText(fd, reply.bytes);
      if (!reply.keepOpen) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  Script script_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
};

std::string answer(std::string_view body, std::string_view fields = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(fields) + "\r\n" + std::string(body);
}

bool asks(const std::string& request, std::string_view path) {
  return request.find(" " + std::string(path) + " HTTP/1.1") != std::string::npos;
}

// A big body whose every byte tells where it belongs.
std::string pattern(size_t size) {
  std::string out(size, 0);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Whether RAW, all a client got before the connection ended, holds a whole
// answer: its declared length, or its last chunk.
bool looksComplete(const std::string& raw) {
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  const std::string body = raw.substr(headEnd + 4);
  if (const auto at = raw.find("Content-Length: "); at != std::string::npos && at < headEnd) {
    return body.size() >= std::stoul(raw.substr(at + 16));
  }
  return body.ends_with("0\r\n\r\n");
}

// An upstream that accepts and then neither reads nor answers; its
// connections take little before the sender has to wait.
class SilentUpstream {
 public:
  SilentUpstream() {
    // A small receive buffer, so what the app does not take fills it soon.
    auto listening = listenOnLoopback(4096);
    listener_ = std::move(listening.fd);
    port_ = listening.port;
  }
  uint16_t port() const { return port_; }
  // The next connection the proxy made.
  UniqueFd accept() { return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
};

// Whether the proxy ends the connection FD of the app within MS: what it
// sent before is read and dropped.
bool letGo(int fd, int ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char scratch[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, scratch, sizeof scratch, 0) <= 0) return true;
  }
  return false;
}

// A pool of its own for each test, kept for the life of the process as the
// router's is, and never destroyed, not even at exit: an exchange may still
// finish on the process-wide event loops, and hand its connection back,
// after the test that started it has ended.
UpstreamPool& freshPool() {
  static auto* pools = new std::vector<std::unique_ptr<UpstreamPool>>;
  static std::mutex lock;
  const std::lock_guard held(lock);
  return *pools->emplace_back(std::make_unique<UpstreamPool>());
}

// The proxy in front of an upstream on PORT, keeping connections in POOL
// under one owner; requests are first served on the event loop, as the
// router serves them.
class Front {
 public:
  Front(uint16_t port, UpstreamPool& pool, ExchangeTimeouts timeouts = {})
      : server_(
            [port, &pool, timeouts](Request& r, ResponseWriter& w) {
              ProxyOptions o;
              o.upstreamHost = "127.0.0.1";
              o.upstreamPort = port;
              o.pool = &pool;
              o.poolOwner = "app#1";
              o.timeouts = timeouts;
              reverseProxy(r, w, std::move(o));
            },
            ServerOptions{.answerOnLoop = true}) {}
  Front(const ScriptedUpstream& upstream, UpstreamPool& pool) : Front(upstream.port(), pool) {}
  uint16_t port() const { return server_.port(); }

 private:
  LoopbackServer server_;
};

RawResponse ask(int fd, std::string_view method, std::string_view path) {
  sendText(fd, std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" +
                   (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n");
  return readResponse(fd, method == "HEAD");
}

TEST(HttpProxy, BodiesRelayedAsSentOnOneKeptConnection) {
  const std::string big = pattern(300000);
  ScriptedUpstream upstream([&](const std::string& request, int) -> Reply {
    if (asks(request, "/big")) return {answer(big, "Content-Type: text/javascript\r\n")};
    if (asks(request, "/chunked")) {
      return {
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
    }
    if (asks(request, "/head")) return {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"};
    if (asks(request, "/empty")) return {"HTTP/1.1 204 No Content\r\n\r\n"};
    if (asks(request, "/same")) return {"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n"};
    return {answer("hello")};
  });
  UpstreamPool& pool = freshPool();
  Front front(upstream, pool);
  auto fd = dial(front.port());

  auto small = ask(fd.get(), "GET", "/small");
  EXPECT_EQ(small.body, "hello");
  EXPECT_EQ(small.field("content-length"), "5");
  auto whole = ask(fd.get(), "GET", "/big");
  EXPECT_EQ(whole.field("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(whole.body == big) << "the relayed body differs";
  auto chunked = ask(fd.get(), "GET", "/chunked");
  EXPECT_EQ(chunked.body, "hello world");
  auto head = ask(fd.get(), "HEAD", "/head");
  EXPECT_EQ(head.field("content-length"), "1234");
  EXPECT_EQ(ask(fd.get(), "GET", "/empty").status, 204);
  EXPECT_EQ(ask(fd.get(), "GET", "/same").status, 304);
  // Every answer above was read to its end on one connection to the upstream.
  EXPECT_EQ(ask(fd.get(), "GET", "/small").body, "hello");
  EXPECT_EQ(upstream.accepted(), 1);
}

TEST(HttpProxy, ABrokenAnswerNeverReachesTheNextRequest) {
  const std::string cut = pattern(200000);
  ScriptedUpstream upstream([&](const std::string& request, int) -> Reply {
    // Bytes after the declared length, dressed as the next answer.
    if (asks(request, "/extra")) return {answer("hello") + answer("forged")};
    // Fewer bytes than declared, then the end, in both relay paths.
    if (asks(request, "/cut")) {
      return {"HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + cut, false};
    }
    if (asks(request, "/cut-small")) {
      return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", false};
    }
    if (asks(request, "/cut-chunked")) {
      return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false};
    }
    if (asks(request, "/garbage")) return {"NOT HTTP AT ALL\r\n\r\n"};
    if (asks(request, "/old")) return {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold"};
    return {answer("fine")};
  });
  UpstreamPool& pool = freshPool();
  Front front(upstream, pool);

  auto fd = dial(front.port());
  EXPECT_EQ(ask(fd.get(), "GET", "/extra").body, "hello");
  EXPECT_EQ(ask(fd.get(), "GET", "/next").body, "fine");
  EXPECT_EQ(upstream.accepted(), 2);  // the spoilt connection was not kept
  EXPECT_EQ(ask(fd.get(), "GET", "/garbage").status, 502);
  EXPECT_EQ(ask(fd.get(), "GET", "/next").body, "fine");
  EXPECT_EQ(ask(fd.get(), "GET", "/old").body, "old");
  EXPECT_EQ(ask(fd.get(), "GET", "/next").body, "fine");
  EXPECT_EQ(upstream.accepted(), 4);  // neither a broken nor an HTTP/1.0 answer keeps one

  // A body cut short: the client sees the connection end before the
  // declared length or the last chunk (or before any answer), never an
  // answer that looks complete.
  for (const auto* path : {"/cut", "/cut-small", "/cut-chunked"}) {
    auto client = dial(front.port());
    sendText(client.get(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string raw;
    for (auto b = readByte(client.get()); !b.empty(); b = readByte(client.get())) raw += b;
    EXPECT_FALSE(looksComplete(raw)) << path << ": " << raw.substr(0, 200);
  }
  auto after = dial(front.port());
  EXPECT_EQ(ask(after.get(), "GET", "/next").body, "fine");
}

TEST(HttpProxy, AClientGoneMidBodyEndsOnlyItsExchange) {
  const std::string big = pattern(16 << 20);
  ScriptedUpstream upstream([&](const std::string& request, int) -> Reply {
    return {asks(request, "/big") ? answer(big) : answer("fine")};
  });
  UpstreamPool& pool = freshPool();
  Front front(upstream, pool);
  {
    auto client = dial(front.port());
    sendText(client.get(), "GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(readLine(client.get()), "HTTP/1.1 200 OK\r\n");
    // Gone with a reset while the body is still on its way.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  auto next = dial(front.port());
  EXPECT_EQ(ask(next.get(), "GET", "/small").body, "fine");
}

TEST(HttpProxy, AKeptConnectionThatFailsIsRetriedOnlyWhenSafe) {
  std::atomic<int> posts{0};
  // Every connection takes one request; at the second it closes unanswered,
  // as an upstream does whose idle time-out struck just then.
  ScriptedUpstream upstream([&](const std::string& request, int nth) -> Reply {
    if (nth > 0) return {"", false};
    if (request.starts_with("POST")) ++posts;
    return {answer("fine")};
  });
  UpstreamPool& pool = freshPool();
  Front front(upstream, pool);
  auto fd = dial(front.port());
  EXPECT_EQ(ask(fd.get(), "GET", "/a").body, "fine");
  // On the kept connection, unanswered: once more on a new one.
  EXPECT_EQ(ask(fd.get(), "GET", "/b").body, "fine");
  EXPECT_EQ(upstream.accepted(), 2);
  EXPECT_EQ(ask(fd.get(), "POST", "/c").status, 502);
  EXPECT_EQ(upstream.accepted(), 2);  // a POST is not sent twice
  EXPECT_EQ(posts, 0);
}

TEST(HttpProxy, DeadlineTable) {
  const ExchangeTimeouts timeouts{.answer = std::chrono::seconds(60),
                                  .progress = std::chrono::seconds(30)};
  struct Case {
    Wait wait;
    std::chrono::seconds limit;
    std::optional<int> beforeAnswer;  // what the client gets; nullopt: the cut
  };
  const Case cases[] = {
      {Wait::Connect, std::chrono::seconds(30), 504},
      {Wait::SendRequest, std::chrono::seconds(30), 504},
      {Wait::AnswerHead, std::chrono::seconds(60), 504},
      // The client itself stopped: it would not read an answer.
      {Wait::ClientBody, std::chrono::seconds(30), std::nullopt},
      {Wait::AnswerBody, std::chrono::seconds(30), std::nullopt},
      {Wait::WriteAnswer, std::chrono::seconds(30), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.wait));
    EXPECT_EQ(waitLimit(c.wait, timeouts), c.limit);
    EXPECT_EQ(stallStatus(c.wait, false), c.beforeAnswer);
    // Once an answer began, a status can no longer be sent.
    EXPECT_EQ(stallStatus(c.wait, true), std::nullopt);
  }
}

// An app that does not answer, stalls in its answer, or stops reading an
// upload: the exchange ends at its deadline, and the client sees a 504 or
// the cut, never an answer that looks complete.
TEST(HttpProxy, AStalledAppEndsItsExchangeAtTheDeadline) {
  using std::chrono::milliseconds;
  SilentUpstream silent;
  UpstreamPool& pool = freshPool();
  Front front(silent.port(), pool, {.answer = milliseconds(300), .progress = milliseconds(300)});

  auto waiting = dial(front.port());
  sendText(waiting.get(), "GET /never HTTP/1.1\r\nHost: t\r\n\r\n");
  auto app = silent.accept();
  const auto timedOut = readResponse(waiting.get());
  EXPECT_EQ(timedOut.status, 504);
  EXPECT_TRUE(letGo(app.get())) << "the connection to the app is let go";

  // An upload far larger than what the app's socket takes before it stops.
  auto uploading = dial(front.port());
  const size_t size = 64 << 20;
  sendText(uploading.get(),
           "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    const std::string piece(1 << 16, 'u');
    for (size_t sent = 0; sending && sent < size; sent += piece.size()) {
      if (::send(uploading.get(), piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  auto upload = silent.accept();
  const auto refused = readResponse(uploading.get());
  sending = false;
  ::shutdown(uploading.get(), SHUT_RDWR);
  sender.join();
  EXPECT_EQ(refused.status, 504);
  EXPECT_TRUE(letGo(upload.get()));

  // An answer that stops halfway.
  ScriptedUpstream halfway([](const std::string&, int) -> Reply {
    return {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'h')};
  });
  Front toHalfway(halfway.port(), pool,
                  {.answer = milliseconds(300), .progress = milliseconds(300)});
  auto client = dial(toHalfway.port());
  sendText(client.get(), "GET /half HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string raw;
  for (auto b = readByte(client.get()); !b.empty(); b = readByte(client.get())) raw += b;
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(looksComplete(raw));
}

// A client that leaves while its request waits for the app ends the
// exchange at once, with its connection to the app, long before any deadline.
TEST(HttpProxy, AClientThatLeavesEndsTheExchangeAtOnce) {
  SilentUpstream silent;
  UpstreamPool& pool = freshPool();
  Front front(silent.port(), pool);
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    auto client = dial(front.port());
    sendText(client.get(), "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
    auto app = silent.accept();
    if (reset) {
      const linger hard{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    client.reset();
    EXPECT_TRUE(letGo(app.get()));
  }
}

// After the app switched protocols the bytes flow both ways untouched, on
// the event loop, until one side ends.
TEST(HttpProxy, UpgradedConnectionsPumpBothWays) {
  ScriptedUpstream upstream([](const std::string& request, int) -> Reply {
    if (request.find("Upgrade: websocket") == std::string::npos) return {answer("plain")};
    return {
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "\r\nhi",
        false};
  });
  UpstreamPool& pool = freshPool();
  Front front(upstream, pool);
  auto ws = dial(front.port());
  sendText(ws.get(),
           "GET /ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: x\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(readLine(ws.get()), "HTTP/1.1 101 Switching Protocols\r\n");
  std::string head;
  while (!head.ends_with("\r\n\r\n")) head += readByte(ws.get());
  EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos);
  // What the app sent right after the switch, then the app's end.
  EXPECT_EQ(readExactly(ws.get(), 2), "hi");
  EXPECT_TRUE(peerClosed(ws.get()));
}

}  // namespace
}  // namespace pb::proxy
