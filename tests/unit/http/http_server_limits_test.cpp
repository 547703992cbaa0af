// SPDX-License-Identifier: Apache-2.0
// The server's guards against idle, slow and too many clients, over loopback.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "router/http/auth.hpp"
#include "router/http/multipart.hpp"
#include "router/http/worker_pool.hpp"
#include "router/proxy/proxy.hpp"
#include "support/http_test_support.hpp"

namespace pb::http {
namespace {

using namespace pb::http::testing;
using std::chrono::milliseconds;

// Starts real servers with short timeouts or few connection places, plays a slow, silent or
// crowding client over raw loopback sockets, and checks what the server answers and whether it
// closes the connection. The handlers report what they read from the body, so a size or a timeout
// message in the answer shows how the read ended. Deadlines are 300 ms and sending steps 100 ms
// apart, so a steady stream can run well past a deadline without one pause reaching it. The
// connection tests bind the client to chosen loopback addresses, so one machine can stand for
// several clients.
void lengthOfBody(Request& r, ResponseWriter& w) {
  auto body = r.readAllBody();
  (void)w.write(body ? std::to_string(body->size()) : body.error().message());
}

// Binds before connecting so that the server sees the chosen source address; Linux treats the
// whole 127 block as local. The source port stays 0, so the kernel picks a free one and several
// connections can come from one address. Throws when either call fails.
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
  // The request line breaks off inside the version, so the head can never be complete and the 300
  // ms head timeout has to end it with a 408.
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
        // Six flushed pieces with 100 ms after each keep the answer going for about 600 ms, twice
        // the 300 ms deadlines; 6 * 5000 gives the 30000 bytes checked below.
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

// Reads an upload form part by part and answers the size of each.
void formPartSizes(Request& r, ResponseWriter& w) {
  auto form = MultipartReader::open(r);
  if (!form) return writeTextError(w, 400, form.error().message());
  std::string sizes;
  for (;;) {
    // There are three outcomes: an error, an empty value after the last part, or a part whose data
    // must be read to its end before the next one.
    auto part = form->nextPart();
    if (!part) return writeTextError(w, 400, part.error().message());
    if (!*part) break;
    char chunk[64];
    size_t size = 0;
    for (;;) {
      auto got = form->read(chunk);
      if (!got) return writeTextError(w, 400, got.error().message());
      // A read of zero bytes marks the end of this part, not of the form. The ten data bytes of
      // the form used below give "10;".
      if (*got == 0) break;
      size += *got;
    }
    sizes += std::to_string(size) + ";";
  }
  (void)w.write(sizes);
}

TEST(HttpServerLimits, StalledBodyIsGivenUpSteadyOneIsNot) {
  LoopbackServer upstream(lengthOfBody);
  const uint16_t upstreamPort = upstream.port();
  ServerOptions options = kShortDeadlines;
  options.bodyIdleTimeout = milliseconds(300);
  LoopbackServer server(
      [&](Request& r, ResponseWriter& w) {
        if (r.path() == "/form") return formPartSizes(r, w);
        if (r.path() == "/app") {
          proxy::ProxyOptions toApp;
          toApp.upstreamHost = "127.0.0.1";
          toApp.upstreamPort = upstreamPort;
          toApp.timeouts.progress = milliseconds(300);
          return proxy::reverseProxy(r, w, toApp);
        }
        lengthOfBody(r, w);
      },
      options);
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"pkg\"; filename=\"a.vpk\"\r\n\r\n"
      "0123456789\r\n--b--\r\n";
  struct Case {
    std::string head;
    std::string body;
    std::string steadyAnswer;
    int stalledStatus;
  };
  const Case cases[] = {
      {"POST /plain HTTP/1.1\r\nContent-Length: 24\r\n", std::string(24, 'b'), "24", 200},
      {"POST /plain HTTP/1.1\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "11", 200},
      {"POST /form HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
       "Content-Length: " +
           std::to_string(form.size()) + "\r\n",
       form, "10;", 400},
      // The proxy cuts the connection: nothing reaches the app as if whole.
      {"POST /app HTTP/1.1\r\nContent-Length: 24\r\n", std::string(24, 'b'), "24", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const std::string head = c.head + "Host: t\r\n\r\n";
    // Twelve pieces, each well inside the pause allowed, the whole over four times it.
    auto steady = dial(server.port());
    sendText(steady.get(), head);
    const size_t piece = (c.body.size() + 11) / 12;
    for (size_t at = 0; at < c.body.size(); at += piece) {
      std::this_thread::sleep_for(milliseconds(100));
      sendText(steady.get(), c.body.substr(at, piece));
    }
    EXPECT_EQ(readResponse(steady.get()).body, c.steadyAnswer);

    // Stalls in the middle, or before the first byte: the read fails and the
    // connection is closed.
    for (const size_t sent : {c.body.size() / 2, size_t{0}}) {
      auto stalled = dial(server.port());
      sendText(stalled.get(), head + c.body.substr(0, sent));
      const auto answer = readResponse(stalled.get());
      EXPECT_EQ(answer.status, c.stalledStatus);
      if (c.stalledStatus != 0) {
        EXPECT_NE(answer.body.find("timed out"), std::string::npos) << answer.body;
      }
      EXPECT_TRUE(peerClosed(stalled.get(), 5000));
    }
  }
}

TEST(HttpServerLimits, IdleKeptAliveConnectionIsClosed) {
  LoopbackServer server(lengthOfBody, kShortDeadlines);
  auto conn = dial(server.port());
  // Two answered requests show that the connection is really kept open between them, so the close
  // that follows comes from the idle time and not from the end of a request.
  for (int i = 0; i < 2; ++i) {
    sendText(conn.get(), "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
    const auto answer = readResponse(conn.get());
    EXPECT_EQ(answer.body, "3");
    EXPECT_FALSE(answer.closed);
  }
  EXPECT_TRUE(peerClosed(conn.get(), 5000));
  // Nothing precedes the close: running out of idle time between requests is no error and gets no
  // 408.
  EXPECT_EQ(readByte(conn.get(), 100), "");
}

// The connection is refused while the server still counts the one closed
// just before; it notices the close on its own loop.
RawResponse askUntilAdmitted(uint16_t port, const char* source) {
  RawResponse answer;
  // A hundred tries 20 ms apart allow at least two seconds. If none succeeds, the last refusal is
  // returned and the caller's status check reports it.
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
  LoopbackServer server(
      lengthOfBody,
      ServerOptions{.budget = std::make_shared<ConnectionBudget>(ConnectionBounds{3, 2})});
  auto first = dialFrom(server.port(), "127.0.0.1");
  // This one never sends a request, yet it holds a place: connections are counted, not requests.
  auto second = dialFrom(server.port(), "127.0.0.1");
  sendText(first.get(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(first.get()).status, 200);

  // Per address: a third from the same one is refused, another address is not.
  auto sameAddress = dialFrom(server.port(), "127.0.0.1");
  // No request was sent on this connection, so the 503 is given for connecting at all.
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

// Connections that queued up before the server took any are taken many at a
// time; each is still admitted or refused on its own.
TEST(HttpServerLimits, AQueueOfWaitingConnectionsIsTakenWithinTheBounds) {
  auto server = Server::listen(
      "127.0.0.1:0", lengthOfBody,
      ServerOptions{.budget = std::make_shared<ConnectionBudget>(ConnectionBounds{150, 150})});
  ASSERT_TRUE(server) << server.error().message();
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 200; ++i) {
    waiting.push_back(dial((*server)->port()));
    sendText(waiting.back().get(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  (*server)->start();
  std::map<int, int> statuses;
  for (const auto& conn : waiting) ++statuses[readResponse(conn.get()).status];
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 150}, {503, 50}}));
}

// How many of CONNS have still nothing to read (neither an answer nor their
// end) after 10 s: a connection lost on its way is found without waiting on
// each one in turn.
int silentAfterTenSeconds(const std::vector<UniqueFd>& conns) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int silent = 0;
  for (const auto& conn : conns) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{conn.get(), POLLIN, 0};
    silent += ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0;
  }
  return silent;
}

// Connections that many clients open at once reach their loops and are all
// served; a stop in the middle of such a burst leaves none of it open, also
// those accepted and still on their way to a loop.
TEST(HttpServerLimits, ABurstIsServedAndAStopLeavesNoneOfItOpen) {
  auto server = Server::listen("127.0.0.1:0", lengthOfBody);
  ASSERT_TRUE(server) << server.error().message();
  (*server)->start();
  const uint16_t port = (*server)->port();
  const auto burst = [port](int count) {
    std::vector<UniqueFd> conns;
    for (int i = 0; i < count; ++i) {
      conns.push_back(dial(port));
      sendText(conns.back().get(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    return conns;
  };
  std::vector<std::future<std::vector<UniqueFd>>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::async(std::launch::async, burst, 100));
  std::vector<UniqueFd> served;
  for (auto& client : clients) {
    for (auto& conn : client.get()) served.push_back(std::move(conn));
  }
  ASSERT_EQ(silentAfterTenSeconds(served), 0);
  int answered = 0;
  for (const auto& conn : served) answered += readResponse(conn.get()).status == 200;
  EXPECT_EQ(answered, 400);

  auto cutShort = burst(200);
  (*server)->shutdown();
  ASSERT_EQ(silentAfterTenSeconds(cutShort), 0);
  int leftOpen = 0;
  for (const auto& conn : cutShort) {
    (void)readResponse(conn.get());  // answered before the stop, or not at all
    leftOpen += !peerClosed(conn.get());
  }
  for (const auto& conn : served) leftOpen += !peerClosed(conn.get());
  EXPECT_EQ(leftOpen, 0);
}

// Servers given one budget share its places, whichever port a client uses.
TEST(HttpServerLimits, ServersOfOneBudgetShareItsPlaces) {
  const auto budget = std::make_shared<ConnectionBudget>(ConnectionBounds{2, 2});
  LoopbackServer panel(lengthOfBody, ServerOptions{.budget = budget});
  LoopbackServer pages(lengthOfBody, ServerOptions{.budget = budget});
  // Each answered once, so each surely holds its place: the listeners
  // accept on a loop of their own, in no set order between them.
  auto first = dialFrom(panel.port(), "127.0.0.1");
  sendText(first.get(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(first.get()).status, 200);
  auto second = dialFrom(pages.port(), "127.0.0.2");
  sendText(second.get(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(second.get()).status, 200);
  auto third = dialFrom(pages.port(), "127.0.0.3");
  EXPECT_EQ(readResponse(third.get()).status, 503);
}

// App ports (where a hostile page can open connections at will) leave the
// panel a reserve of its own in all and at every address.
TEST(HttpServerLimits, ThePanelKeepsPlacesOfItsOwn) {
  ConnectionBudget budget({.total = 10, .perAddress = 4, .panelReserve = 2, .appPerAddress = 3});
  struct Step {
    std::string address;
    PortKind kind;
    bool admitted;
  };
  const Step steps[] = {
      // One address on app ports: three, not the four it may hold in all.
      {"a", PortKind::App, true},
      {"a", PortKind::App, true},
      {"a", PortKind::App, true},
      {"a", PortKind::App, false},
      // The panel still takes it, up to the address's whole bound.
      {"a", PortKind::Panel, true},
      {"a", PortKind::Panel, false},
      // Other addresses fill what app ports may take in all: 8 of 10.
      {"b", PortKind::App, true},
      {"b", PortKind::App, true},
      {"b", PortKind::App, true},
      {"c", PortKind::App, true},
      {"c", PortKind::App, false},
      // The reserve is the panel's.
      {"d", PortKind::Panel, true},
      {"d", PortKind::Panel, true},
      {"e", PortKind::Panel, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.address + (step.kind == PortKind::App ? " app" : " panel"));
    EXPECT_EQ(budget.admit(step.address, step.kind), step.admitted);
  }
  // Places given back count on the side that took them.
  budget.release("a", PortKind::App);
  budget.release("d", PortKind::Panel);
  budget.release("d", PortKind::Panel);
  EXPECT_TRUE(budget.admit("a", PortKind::App));
}

TEST(HttpServerLimits, BoundsFollowTheDescriptorLimit) {
  const ConnectionBounds wanted{10'000, 1'000};
  struct Case {
    uint64_t descriptors;
    ConnectionBounds bounds;
  };
  const Case cases[] = {
      // A small limit: one address may never hold every place.
      {1024, {512, 128, 51, 96}},
      {4096, {2560, 640, 256, 480}},
      // A large one: the wanted bounds.
      {65536, {10'000, 1'000, 1'000, 750}},
      // Absurdly small: still something to serve with.
      {100, {33, 8, 3, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptors);
    const auto got = boundsForDescriptors(c.descriptors, wanted);
    EXPECT_EQ(got.total, c.bounds.total);
    EXPECT_EQ(got.perAddress, c.bounds.perAddress);
    EXPECT_EQ(got.panelReserve, c.bounds.panelReserve);
    EXPECT_EQ(got.appPerAddress, c.bounds.appPerAddress);
  }
}

// Wrong credentials are answered on the loop, the body never read nor
// waited for: a client trickling a large body holds no worker.
TEST(HttpServerLimits, WrongCredentialsAreRefusedWithoutReadingTheBody) {
  LoopbackServer server(requireBasicAuth(lengthOfBody, "admin", "secret"),
                        ServerOptions{.answerOnLoop = true});
  auto conn = dial(server.port());
  sendText(conn.get(),
           "POST /x HTTP/1.1\r\nHost: t\r\nAuthorization: Basic YWRtaW46d3Jvbmc=\r\n"
           "Content-Length: 262144\r\n\r\nabc");
  const auto answer = readResponse(conn.get());
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.field("connection"), "close");
  EXPECT_TRUE(peerClosed(conn.get(), 5000));
}

// A full pool queues work up to a bound, then refuses it, instead of
// starting threads without end.
TEST(HttpServerLimits, TheWorkerPoolIsBounded) {
  WorkerPool pool(milliseconds(100), 2, 1);
  std::promise<void> release;
  const auto released = release.get_future().share();
  std::atomic<int> done{0};
  const auto blocked = [&] {
    released.wait();
    ++done;
  };
  EXPECT_TRUE(pool.run(blocked));
  EXPECT_TRUE(pool.run(blocked));
  EXPECT_TRUE(pool.run(blocked));  // waits its turn
  EXPECT_FALSE(pool.run(blocked));
  EXPECT_EQ(pool.threads(), 2u);
  release.set_value();
  while (done < 3) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(pool.run([&] { ++done; }));
  // Idle threads end; the pool must outlive them.
  while (pool.threads() > 0) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace pb::http
