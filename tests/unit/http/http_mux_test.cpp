// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "router/http/mux.hpp"

namespace pb::http {
namespace {

using Kind = Mux::Decision::Kind;

// Checks how a request path is turned into a route, a redirect or an error, and how a request is
// then served. The decision is tested on its own through a table, as is the path cleaning it
// relies on. Later tests send whole requests through the mux to see body limits, redirects and
// hand-offs applied, and the last one covers the parsing of the request itself. This table of
// patterns has "/api" both with and without the slash, but "/web" only with it.
Mux routerLikeMux() {
  Mux mux;
  const auto nop = [](Request&, ResponseWriter&) {};
  for (const char* pattern :
       {"/", "/api/", "/api", "/api/apps", "/api/install", "/web/", "/ttyd/"}) {
    mux.handle(pattern, nop);
  }
  return mux;
}

TEST(HttpMux, RoutesRedirectsAndCleaning) {
  struct Case {
    const char* path;
    const char* query;
    Kind kind;
    const char* where;  // pattern for Route, Location for Redirect
  };
  // A pattern ending in a slash takes everything below it, any other only the exact path, and the
  // longest match wins. So "/api/apps/" falls to "/api/", and "/webx" to "/". A path that is not
  // clean is redirected before any route is used: "/web/..//api/apps" becomes "/api/apps".
  // "/./web" goes straight to "/web/", with cleaning and the added slash in one redirect.
  const Case cases[] = {
      {"/api/apps", "", Kind::Route, "/api/apps"},
      {"/api/apps/", "", Kind::Route, "/api/"},
      {"/api/apps/x", "", Kind::Route, "/api/"},
      {"/api/other", "", Kind::Route, "/api/"},
      {"/api", "", Kind::Route, "/api"},
      {"/api/install", "", Kind::Route, "/api/install"},
      {"/web/app1/ui/index.html", "", Kind::Route, "/web/"},
      {"/ttyd/app1/", "", Kind::Route, "/ttyd/"},
      {"/", "", Kind::Route, "/"},
      {"/nothing/here", "", Kind::Route, "/"},
      {"/webx", "", Kind::Route, "/"},
      {"/web", "", Kind::Redirect, "/web/"},
      {"/ttyd", "", Kind::Redirect, "/ttyd/"},
      {"/web", "a=1&b=2", Kind::Redirect, "/web/?a=1&b=2"},
      {"/./web", "", Kind::Redirect, "/web/"},
      {"/web/..//api/apps", "", Kind::Redirect, "/api/apps"},
      {"/web/./app1/", "x=%20", Kind::Redirect, "/web/app1/?x=%20"},
      {"//api/apps", "", Kind::Redirect, "/api/apps"},
      {"/api/apps/.", "", Kind::Redirect, "/api/apps"},
      {"/../../etc/passwd", "", Kind::Redirect, "/etc/passwd"},
      {"/x/../a b", "", Kind::Redirect, "/a%20b"},
      {"*", "", Kind::BadRequest, ""},
  };
  const Mux mux = routerLikeMux();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + c.query);
    const auto d = mux.decide(c.path, c.query);
    EXPECT_EQ(d.kind, c.kind);
    // A route is judged by the pattern chosen, a redirect by its target with the query carried
    // over unchanged.
    EXPECT_EQ(c.kind == Kind::Redirect ? d.location : d.pattern, c.where);
  }
}

TEST(HttpMux, CleanPath) {
  // Going up from the root stays at the root. A trailing slash survives, also in "/a/b/./", but a
  // path ending in ".." gets none: "/a/./b/.." becomes "/a".
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a/./b/..", "/a"},
      {"/a/../", "/"},
      {"/..", "/"},
      {"/a/b/./", "/a/b/"},
      {"/a/b/../c//", "/a/c/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// With no "/" pattern there is nothing to fall back on, so the mux answers by itself. The nosniff
// field keeps a browser from taking the text for another type.
TEST(HttpMux, WithoutCatchAllUnknownPathsAre404) {
  Mux mux;
  mux.handle("/api/apps", [](Request&, ResponseWriter&) {});
  auto r = makeRequest("GET", "/zzz");
  RecordingResponseWriter w;
  mux.serve(r, w);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(HttpMux, ServeAppliesRouteBodyLimitAndRedirects) {
  Mux mux;
  uint64_t seenLimit = 0;
  mux.handle("/api/runtime-mode",
             [&](Request& r, ResponseWriter& w) {
               // The limit is already on the request when the handler starts, so the handler need
               // not know its own route's setting.
               seenLimit = r.bodyLimit();
               auto body = r.readAllBody();
               w.writeHeader(body ? 200 : 413);
             },
             {.bodyLimit = 4096});
  mux.handle("/web/", [](Request&, ResponseWriter&) {});

  // One byte over the limit fails the read, and exactly 4096 bytes below still pass. The handler
  // picks the 413; the mux only makes the read fail.
  auto big = makeRequest("POST", "/api/runtime-mode", {}, std::string(4097, 'x'));
  RecordingResponseWriter w1;
  mux.serve(big, w1);
  EXPECT_EQ(seenLimit, 4096u);
  EXPECT_EQ(w1.status, 413);
  // The flag lets a handler tell this failure from a broken connection.
  EXPECT_TRUE(big.bodyTooLarge());

  auto exact = makeRequest("POST", "/api/runtime-mode", {}, std::string(4096, 'x'));
  RecordingResponseWriter w2;
  mux.serve(exact, w2);
  EXPECT_EQ(w2.status, 200);

  auto redirect = makeRequest("GET", "/web?app=a1");
  RecordingResponseWriter w3;
  mux.serve(redirect, w3);
  EXPECT_EQ(w3.status, 301);
  EXPECT_EQ(w3.headers.get("Location"), "/web/?app=a1");
}

// A handler not marked quick may block, so on an event loop it must be handed off before it runs.
// The mark is off unless a route sets it.
TEST(HttpMux, OnlyQuickRoutesAreServedOnTheEventLoop) {
  Mux mux;
  std::vector<std::string> reached;
  const auto note = [&](Request& r, ResponseWriter& w) {
    reached.push_back(r.path());
    w.writeHeader(200);
  };
  mux.handle("/api/system", note, {.quick = true});
  mux.handle("/api/install", note);
  struct Case {
    std::string path;
    bool handedOff;
    int status;
  };
  const Case cases[] = {
      {"/api/system", false, 200},
      {"/api/install", true, 200},
      // Answers the table makes itself never wait.
      {"/nothing", false, 404},
      {"/api//system", false, 301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = makeRequest("GET", c.path);
    RecordingResponseWriter w;
    // Pretends that the call comes from a loop thread; without this nothing would need handing
    // off.
    w.onLoop = true;
    mux.serve(r, w);
    EXPECT_EQ(w.handedOff, c.handedOff);
    // A request handed off must not have been answered yet, and one that stayed must have been.
    EXPECT_EQ(w.wroteHeader, !c.handedOff);
    if (!c.handedOff) {
      EXPECT_EQ(w.status, c.status);
    }
  }
  // The install handler did not run, since its request was only handed off. "/api//system" is
  // missing too, because it got a redirect and not the route.
  EXPECT_EQ(reached, (std::vector<std::string>{"/api/system"}));
}

TEST(HttpRequest, TargetQueryAndBodyLimit) {
  // The first of two values for "app" wins, %2F is decoded, and a plus sign becomes a blank. A
  // pair with a semicolon in it is dropped whole, so neither "semi" nor "y" is found.
  auto r = makeRequest("GET", "/api/start?app=a%2Fb&x=1&app=second&plus=a+b&semi=1;y=2&bare");
  EXPECT_EQ(r.path(), "/api/start");
  EXPECT_EQ(r.query("app"), "a/b");
  EXPECT_EQ(r.query("plus"), "a b");
  EXPECT_EQ(r.query("missing"), "");
  EXPECT_EQ(r.query("semi"), "");
  // A name without an equals sign is still present, which only findQuery can tell apart from a
  // missing one.
  EXPECT_TRUE(r.findQuery("bare").has_value());

  auto absolute = makeRequest("GET", "http://example.test:81/a%20b?q=1");
  // A target may be a full URL, as sent to proxies. The path is then the part after the host, kept
  // both decoded and as sent.
  EXPECT_EQ(absolute.path(), "/a b");
  EXPECT_EQ(absolute.rawPath(), "/a%20b");
  EXPECT_EQ(absolute.rawQuery(), "q=1");

  // A broken escape or a target without a leading slash yields no request at all.
  EXPECT_FALSE(Request::create("GET", "/bad%zzescape", {}, "", nullptr));
  EXPECT_FALSE(Request::create("GET", "relative", {}, "", nullptr));

  // A body without an announced length goes over the limit only once a byte
  // beyond it actually arrives.
  auto chunked = Request::create("POST", "/", {}, "[::1]:5",
                                 std::make_unique<StringBodySource>(std::string(11, 'x'), false));
  ASSERT_TRUE(chunked);
  // The port and the brackets around an IPv6 address are taken off.
  EXPECT_EQ(chunked->remoteIp(), "::1");
  chunked->setBodyLimit(10);
  char buf[64];
  auto first = chunked->readBody(buf);
  ASSERT_TRUE(first);
  // The buffer has room for all 11 bytes, but the first read stops at the limit of 10. The second
  // then meets the eleventh byte and fails, so a caller may already have used the bytes within the
  // limit.
  EXPECT_EQ(*first, 10u);
  auto second = chunked->readBody(buf);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "http: request body too large");
  EXPECT_TRUE(chunked->bodyTooLarge());
}

}  // namespace
}  // namespace pb::http
