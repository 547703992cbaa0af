// SPDX-License-Identifier: Apache-2.0
// The server, file responder and proxy over real loopback sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <future>

#include "router/http/event_loops.hpp"
#include "router/http/files.hpp"
#include "router/http/mux.hpp"
#include "router/http/wire.hpp"
#include "router/proxy/proxy.hpp"
#include "support/http_test_support.hpp"

namespace pb::http {
namespace {

using namespace pb::http::testing;

// Echoes what it saw, so a test can check what reached the handler.
void echo(Request& r, ResponseWriter& w) {
  // A failed read is answered 413 whatever its cause, with the error's text as the body, so the
  // body-limit test can compare that text.
  auto body = r.readAllBody();
  if (!body) {
    writeTextError(w, 413, body.error().message());
    return;
  }
  // The answer is the request line, one "name: value" line per field, a blank line, then the body.
  // Tests rely on that: a body of abc makes the answer end in "\n\nabc".
  std::string text = r.method() + " " + r.target() + "\n";
  for (const auto& [k, v] : r.headers().fields()) text += k + ": " + v + "\n";
  text += "\n" + *body;
  w.header().set("Content-Type", "text/plain");
  (void)w.write(text);
}

TEST(HttpServer, ListenErrors) {
  auto bad = Server::listen("0.0.0.0:abc", echo);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "listen tcp: address 0.0.0.0:abc: invalid port");
  // 70000 is numeric but over 65535, the highest port 16 bits can hold.
  EXPECT_FALSE(Server::listen("0.0.0.0:70000", echo));

  // Has to stay in scope until the second listen, since its open listener is what makes the port
  // taken.
  LoopbackServer first(echo);
  auto taken = Server::listen("127.0.0.1:" + std::to_string(first.port()), echo);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("bind: address already in use"), std::string::npos)
      << taken.error().message();
}

// Four requests go over one connection, so every answer must be read to its exact end: a byte too
// many or too few would spoil the status line of the next.
TEST(HttpServer, KeepAliveAndFraming) {
  LoopbackServer server([](Request& r, ResponseWriter& w) {
    if (r.path() == "/big") {
      // Larger than what is collected for a length: goes out chunked.
      for (int i = 0; i < 100; ++i)
        (void)w.write(std::string(1000, static_cast<char>('a' + i % 26)));
      return;
    }
    echo(r, w);
  });
  auto fd = dial(server.port());
  sendText(fd.get(), "GET /one?x=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto a = readResponse(fd.get());
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.starts_with("GET /one?x=1\n")) << a.body;
  // A short answer is collected whole, so its length is known before the head goes out and the
  // connection can be kept.
  EXPECT_EQ(a.field("content-length"), std::to_string(a.body.size()));
  EXPECT_FALSE(a.closed);

  // Same connection, body sent chunked by the client.
  sendText(fd.get(),
           "POST /two HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  auto b = readResponse(fd.get());
  EXPECT_EQ(b.status, 200);
  // The chunks of 5 and 6 bytes must reach the handler joined, without their size lines.
  EXPECT_TRUE(b.body.ends_with("\n\nhello world")) << b.body;

  sendText(fd.get(), "GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  auto c = readResponse(fd.get());
  EXPECT_EQ(c.field("transfer-encoding"), "chunked");
  EXPECT_EQ(c.body.size(), 100000u);

  // The handler writes its 100000 bytes for HEAD too. The flag given to readResponse tells it to
  // expect no body, whatever the head says.
  sendText(fd.get(), "HEAD /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto d = readResponse(fd.get(), true);
  EXPECT_EQ(d.status, 200);
  EXPECT_TRUE(d.closed);
  EXPECT_TRUE(peerClosed(fd.get()));
}

TEST(HttpServer, SlowClientAndBlockingHandlerDoNotStallOthers) {
  // Declared before the server, which is therefore destroyed first: the handler holds references
  // to these locals.
  std::promise<void> release;
  auto released = release.get_future().share();
  LoopbackServer server([&](Request& r, ResponseWriter& w) {
    if (r.path() == "/block") released.wait();
    (void)w.write("done " + r.path());
  });
  // One client stops in the middle of its request line, another's handler blocks.
  auto slow = dial(server.port());
  // The request line is cut inside the path; "ow" sent later completes it to /slow, which shows
  // that the server kept the first part.
  sendText(slow.get(), "GET /sl");
  auto blocked = dial(server.port());
  sendText(blocked.get(), "GET /block HTTP/1.1\r\nHost: t\r\n\r\n");

  auto fast = dial(server.port());
  sendText(fast.get(), "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  // Read while /block still waits and /slow is incomplete. A server that took its clients in turn
  // would never get here, as release is only set afterwards.
  EXPECT_EQ(readResponse(fast.get()).body, "done /fast");

  release.set_value();
  EXPECT_EQ(readResponse(blocked.get()).body, "done /block");
  sendText(slow.get(), "ow HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(slow.get()).body, "done /slow");
}

// With answers on the loop: a quick route is answered there with a length,
// whatever its size; the rest run again from the start on a worker, where a
// blocked one holds up nobody; pipelined requests are answered in order.
// (A client that keeps sending right away then stays on that worker.)
TEST(HttpServer, QuickRoutesAnswerOnTheLoopOthersOnWorkers) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The server's handler refers to the table, so it is declared first and outlives the server.
  Mux mux;
  const auto where = [](ResponseWriter& w) {
    (void)w.write(EventLoops::onLoopThread() ? "loop" : "worker");
  };
  mux.handle("/quick", [&](Request&, ResponseWriter& w) { where(w); }, {.quick = true});
  // As large as the /big of KeepAliveAndFraming, which goes out chunked from an ordinary handler;
  // here a content-length is expected.
  mux.handle("/big", [](Request&, ResponseWriter& w) { (void)w.write(std::string(100000, 'b')); },
             {.quick = true});
  mux.handle("/long", [&](Request&, ResponseWriter& w) { where(w); });
  // Not marked quick, so the wait happens on a worker. On the loop it would hold up the other
  // connections of that loop.
  mux.handle("/block", [&](Request&, ResponseWriter& w) {
    released.wait();
    where(w);
  });
  // In front of the table, as the login and the browser guards are.
  LoopbackServer server(
      [&](Request& r, ResponseWriter& w) {
        // Uses add and not set on purpose: if the first run on the loop left its header behind,
        // the second run on a worker would send X-Guard twice.
        w.header().add("X-Guard", "seen");
        mux.serve(r, w);
      },
      ServerOptions{.answerOnLoop = true});

  auto blocked = dial(server.port());
  sendText(blocked.get(), "GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  auto fd = dial(server.port());
  // Four requests in one send: quick, big, quick, long. The answers are read in that same order,
  // and only the last is handed to a worker.
  sendText(fd.get(),
           "GET /quick HTTP/1.1\r\nHost: t\r\n\r\nGET /big HTTP/1.1\r\nHost: t\r\n\r\n"
           "GET /quick HTTP/1.1\r\nHost: t\r\n\r\nGET /long HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(fd.get()).body, "loop");
  const auto big = readResponse(fd.get());
  EXPECT_EQ(big.field("content-length"), "100000");
  EXPECT_EQ(big.body.size(), 100000u);
  EXPECT_EQ(readResponse(fd.get()).body, "loop");
  const auto handedOff = readResponse(fd.get());
  EXPECT_EQ(handedOff.body, "worker");
  // The first and the last occurrence are the same one, so the field of the abandoned run did not
  // get through.
  EXPECT_EQ(handedOff.head.find("X-Guard"), handedOff.head.rfind("X-Guard")) << handedOff.head;

  release.set_value();
  EXPECT_EQ(readResponse(blocked.get()).body, "worker");
}

// A stopped server leaves connections waiting in its loop and a request still
// running on a worker; the worker ends after the server is gone. Nothing may
// be touched after it was freed, nor kept alive for ever (the sanitized build
// reports both).
TEST(HttpServer, StopsWithConnectionsWaitingAndRequestsUnderWay) {
  // These order the two threads: entered says the handler is running, release lets it go on,
  // finished says it is past its write.
  std::promise<void> entered;
  std::promise<void> release;
  std::promise<void> finished;
  // Held by pointer so that the test can destroy the server halfway while the promises and the
  // client sockets live on.
  auto server = std::make_unique<LoopbackServer>([&](Request& r, ResponseWriter& w) {
    if (r.path() == "/block") {
      entered.set_value();
      // A promise gives out its future only once, so this handler can serve just one /block
      // request, as entered and finished can be set just once.
      release.get_future().wait();
    }
    (void)w.write("answer");
    if (r.path() == "/block") finished.set_value();
  });
  auto keptAlive = dial(server->port());
  sendText(keptAlive.get(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(keptAlive.get()).body, "answer");
  auto running = dial(server->port());
  sendText(running.get(), "GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  // Without this wait the stop could come before the handler was entered, and the case of a
  // request under way would not be tested.
  entered.get_future().wait();
  auto idle = dial(server->port());
  auto halfHead = dial(server->port());
  sendText(halfHead.get(), "GET /x HT");
  auto finishedLater = finished.get_future();

  // Must return although the handler is still blocked: release is set further down on this same
  // thread, so a stop that waited for workers would hang here.
  server.reset();
  EXPECT_TRUE(peerClosed(idle.get()));
  EXPECT_TRUE(peerClosed(halfHead.get()));
  EXPECT_TRUE(peerClosed(keptAlive.get()));
  // From here the handler writes its answer to a connection whose server is already gone.
  release.set_value();
  // The handler refers to promises on this stack, so the test may not return before it has used
  // them.
  finishedLater.wait();
  EXPECT_TRUE(peerClosed(running.get()));
}

TEST(HttpServer, MalformedAndOversizedRequests) {
  // The head may take 16 KiB, and the two oversized requests below send 32 KiB, once in a field
  // and once in the request target.
  LoopbackServer server(echo, ServerOptions{.maxHeaderBytes = 16 << 10});
  {
    auto fd = dial(server.port());
    sendText(fd.get(),
             "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(32 << 10, 'a') + "\r\n\r\n");
    auto r = readResponse(fd.get());
    EXPECT_EQ(r.status, 431);
    // This text has no newline at its end, unlike those of writeTextError: the server answers
    // before a handler is reached.
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(peerClosed(fd.get()));
  }
  {
    auto fd = dial(server.port());
    sendText(fd.get(), "GET /" + std::string(32 << 10, 'a') + " HTTP/1.1\r\n\r\n");
    // The bound covers the request line as well, so a long target gets 431 like a long field.
    EXPECT_EQ(readResponse(fd.get()).status, 431);
  }
  // Among these are lengths that leave the end of the body unclear: a negative one, and two that
  // disagree. Guessing would put the connection out of step.
  const std::pair<std::string, int> garbage[] = {
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 binary\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET / HTTP/1.2\r\n\r\n", 400},
      {"GET /bad%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Field\r\n\r\n", 400},
  };
  for (const auto& [request, status] : garbage) {
    SCOPED_TRACE(request);
    // A fresh connection for each case, since the server closes it after refusing.
    auto fd = dial(server.port());
    sendText(fd.get(), request);
    auto r = readResponse(fd.get());
    EXPECT_EQ(r.status, status);
    EXPECT_TRUE(peerClosed(fd.get()));
  }
  // Still serving.
  auto fd = dial(server.port());
  sendText(fd.get(), "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(fd.get()).status, 200);
}

TEST(HttpServer, BodyOverRouteLimitIsRefused) {
  Mux mux;
  // The limit belongs to the route and is inclusive: 100 bytes pass below, 101 do not.
  mux.handle("/small", echo, {.bodyLimit = 100});
  mux.handle("/boom", [](Request&, ResponseWriter&) { throw std::runtime_error("handler bug"); });
  LoopbackServer server([&](Request& r, ResponseWriter& w) { mux.serve(r, w); });

  {
    // Refused from the announced length, before the body is even sent.
    auto fd = dial(server.port());
    // No body byte is ever sent, so the 413 can only come from comparing the announced 1000000
    // with 100.
    sendText(fd.get(), "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n");
    auto r = readResponse(fd.get());
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "http: request body too large\n");
    EXPECT_TRUE(r.closed);
  }
  {
    auto fd = dial(server.port());
    // Nothing is announced here, so the bytes must be counted as they come: hex 64 is 100, which
    // just fills the limit, and the next chunk of one byte exceeds it.
    sendText(fd.get(),
             "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
             "64\r\n" +
                 std::string(100, 'x') + "\r\n1\r\ny\r\n0\r\n\r\n");
    EXPECT_EQ(readResponse(fd.get()).status, 413);
  }
  {
    auto fd = dial(server.port());
    sendText(fd.get(), "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" +
                           std::string(100, 'x'));
    EXPECT_EQ(readResponse(fd.get()).status, 200);
  }
  {
    // The client waits for 100 Continue; it only comes when the body is wanted.
    auto fd = dial(server.port());
    sendText(fd.get(),
             "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
             "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(readLine(fd.get()), "HTTP/1.1 100 Continue\r\n");
    // Takes the empty line that ends the interim answer, so that readResponse starts at the final
    // status line.
    readLine(fd.get());
    sendText(fd.get(), "abc");
    auto r = readResponse(fd.get());
    EXPECT_TRUE(r.body.ends_with("\n\nabc"));
  }
  {
    auto fd = dial(server.port());
    sendText(fd.get(), "GET /boom HTTP/1.1\r\nHost: t\r\n\r\n");
    // The exception costs this client its connection, and does not end the process the server runs
    // in.
    EXPECT_TRUE(peerClosed(fd.get()));
  }
}

// A file with known content and a fixed modification time, removed again on destruction.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
    // X's; the path is copied only afterwards.
    char tmpl[] = "/tmp/pb-http-test-XXXXXX";
    fd_.reset(::mkstemp(tmpl));
    path_ = tmpl;
    (void)!::write(fd_.get(), content.data(), content.size());
    // Set after the write, which would itself move the modification time. The tests can then
    // compute the expected Last-Modified.
    timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::futimens(fd_.get(), times);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  // Only lent: the descriptor stays owned by this object and is closed with it.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

TEST(HttpServer, FileRangesAndConditions) {
  // One descriptor serves all the requests below, so the file must outlive the server.
  TempFile file("0123456789");
  LoopbackServer server([&](Request& r, ResponseWriter& w) {
    FileOptions options;
    options.contentDisposition = attachmentDisposition("x.zip");
    serveFile(r, w, file.fd(), "x.zip", options);
  });
  const std::string lastModified = httpDate(1700000000);
  auto fd = dial(server.port());
  const auto ask = [&](const std::string& method, const std::string& extra) {
    // extra must be whole lines, each ending in CRLF; the last CRLF added here is the empty line
    // that ends the head.
    sendText(fd.get(), method + " /f HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
    return readResponse(fd.get(), method == "HEAD");
  };

  auto full = ask("GET", "");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, "0123456789");
  // The type can only follow from the name passed to serveFile, as the content is plain digits.
  EXPECT_EQ(full.field("content-type"), "application/zip");
  EXPECT_EQ(full.field("content-disposition"), "attachment; filename=\"x.zip\"");
  EXPECT_EQ(full.field("last-modified"), lastModified);
  EXPECT_EQ(full.field("accept-ranges"), "bytes");

  // Both ends are included: 2-5 is four bytes of the ten.
  auto part = ask("GET", "Range: bytes=2-5\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.field("content-range"), "bytes 2-5/10");

  // Without a start the number counts from the end: the last three bytes, offsets 7 to 9.
  auto tail = ask("GET", "Range: bytes=-3\r\n");
  EXPECT_EQ(tail.body, "789");

  // The last offset is 9, so 10 is the first that cannot be served; the answer still tells the
  // size.
  auto outside = ask("GET", "Range: bytes=10-\r\n");
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.field("content-range"), "bytes */10");

  auto notModified = ask("GET", "If-Modified-Since: " + lastModified + "\r\n");
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");

  auto modified = ask("GET", "If-Modified-Since: " + httpDate(1600000000) + "\r\n");
  EXPECT_EQ(modified.status, 200);

  // The date does not match the file's, so the client's partial copy is outdated: the range is
  // ignored and the whole file sent with 200.
  auto staleIfRange = ask("GET", "Range: bytes=0-1\r\nIf-Range: " + httpDate(1600000000) + "\r\n");
  EXPECT_EQ(staleIfRange.status, 200);
  EXPECT_EQ(staleIfRange.body, "0123456789");
  auto freshIfRange = ask("GET", "Range: bytes=0-1\r\nIf-Range: " + lastModified + "\r\n");
  EXPECT_EQ(freshIfRange.status, 206);
  EXPECT_EQ(freshIfRange.body, "01");

  auto head = ask("HEAD", "");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length a GET would have, though no such bytes follow.
  EXPECT_EQ(head.field("content-length"), "10");
  // The connection is still in step: a HEAD answer carried no body.
  EXPECT_EQ(ask("GET", "Range: bytes=9-\r\n").body, "9");
}

// An upstream that answers upgrades by echoing raw bytes, and plain requests
// with what it received.
void upstream(Request& r, ResponseWriter& w) {
  if (r.path() == "/redirect") {
    // A path as the app sees itself, without the prefix it is published under; the proxy has to
    // add that.
    w.header().set("Location", "/login");
    w.writeHeader(302);
    return;
  }
  if (r.path() == "/page") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("ETag", "\"v1\"");
    (void)w.write("<html><head></head><a href=\"/x\"></a></html>");
    return;
  }
  echo(r, w);
}

TEST(HttpServer, ReverseProxy) {
  LoopbackServer up(upstream);
  const uint16_t upPort = up.port();
  LoopbackServer front([&](Request& r, ResponseWriter& w) {
    proxy::ProxyOptions o;
    o.upstreamHost = "127.0.0.1";
    o.upstreamPort = upPort;
    // Cuts nine characters: /web/app1/echo becomes /echo, and /web/app1 alone becomes empty, which
    // the next line turns into "/". A path shorter than the prefix would make substr throw.
    std::string path = r.rawPath().substr(std::string_view("/web/app1").size());
    o.target = (path.empty() ? "/" : path) + (r.rawQuery().empty() ? "" : "?" + r.rawQuery());
    o.editRequestHeaders = [](Headers& h) {
      h.remove("Authorization");
      h.set("X-Forwarded-Prefix", "/web/app1");
    };
    o.rewriteLocation = [](std::string_view l) { return prefixLocation(l, "/web/app1"); };
    o.rewriteHtml = [](std::string html) -> Result<std::string> {
      // Replaces the seven characters href="/ at their first occurrence, so "/x" becomes
      // "/web/app1/x". The page must contain one, or replace throws.
      return html.replace(html.find("href=\"/"), 7, "href=\"/web/app1/");
    };
    proxy::reverseProxy(r, w, o);
  });

  auto fd = dial(front.port());
  // Naming X-Drop in Connection makes it a field for this hop only, which a proxy must not pass
  // on; X-Keep is the counterpart that must arrive.
  sendText(fd.get(),
           "POST /web/app1/echo?q=1 HTTP/1.1\r\nHost: front\r\nAuthorization: Basic eDp5\r\n"
           "Connection: keep-alive, X-Drop\r\nX-Drop: 1\r\nX-Keep: 2\r\n"
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = readResponse(fd.get());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("POST /echo?q=1\n")) << r.body;
  EXPECT_NE(r.body.find("Host: 127.0.0.1:" + std::to_string(upPort) + "\n"), std::string::npos);
  EXPECT_NE(r.body.find("X-Keep: 2\n"), std::string::npos);
  EXPECT_NE(r.body.find("X-Forwarded-For: 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(r.body.find("X-Forwarded-Prefix: /web/app1\n"), std::string::npos);
  // Searches the whole echo, so the name may not survive in a forwarded Connection value either.
  EXPECT_EQ(r.body.find("X-Drop"), std::string::npos);
  EXPECT_EQ(r.body.find("Authorization"), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("\n\nabc"));

  sendText(fd.get(), "GET /web/app1/redirect HTTP/1.1\r\nHost: front\r\n\r\n");
  auto redirect = readResponse(fd.get());
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.field("location"), "/web/app1/login");

  sendText(fd.get(), "GET /web/app1/page HTTP/1.1\r\nHost: front\r\n\r\n");
  auto page = readResponse(fd.get());
  EXPECT_EQ(page.body, "<html><head></head><a href=\"/web/app1/x\"></a></html>");
  // The rewrite adds nine bytes, so the length sent by the upstream no longer fits and must be
  // computed anew.
  EXPECT_EQ(page.field("content-length"), std::to_string(page.body.size()));
  // The upstream's tag stood for the bytes before the rewrite, so it may not label the changed
  // page.
  EXPECT_FALSE(page.has("etag"));
}

TEST(HttpServer, ProxyErrorWhenUpstreamIsDown) {
  uint16_t deadPort;
  {
    // Started and destroyed only to learn a port on which nothing listens any more, so that the
    // proxy's connect fails.
    LoopbackServer gone(echo);
    deadPort = gone.port();
  }
  LoopbackServer front([&](Request& r, ResponseWriter& w) {
    proxy::ProxyOptions o;
    o.upstreamHost = "127.0.0.1";
    o.upstreamPort = deadPort;
    if (r.path() == "/custom") {
      o.onError = [](ResponseWriter& rw, const Error&) {
        writeTextError(rw, 502, "application web proxy unavailable");
      };
    }
    proxy::reverseProxy(r, w, o);
  });
  auto fd = dial(front.port());
  sendText(fd.get(), "GET /custom HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = readResponse(fd.get());
  EXPECT_EQ(r.status, 502);
  // writeTextError adds the newline.
  EXPECT_EQ(r.body, "application web proxy unavailable\n");
  // The same connection is used again, so a failed upstream does not cost the client its own. With
  // no onError set, the proxy answers 502 by itself.
  sendText(fd.get(), "GET /default HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(readResponse(fd.get()).status, 502);
}

}  // namespace
}  // namespace pb::http
