// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <zlib.h>

#include "router/http/files.hpp"
#include "router/http/proxy_rules.hpp"

namespace pb::http {
namespace {

// Checks the decisions a proxy takes about one exchange: which fields to pass on, how to rewrite
// an answer, where its body ends, and whether a connection or a request may be used again. The
// rules are plain functions of their arguments, so tables of cases cover them without any network.
// File downloads are tested at the end through range parsing and the disposition field.
TEST(HttpProxyRules, HopByHopFields) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{{"Host", "x"}, {"Connection", "keep-alive"}, {"Keep-Alive", "5"}, {"Accept", "*/*"}},
       {"Host", "Accept"}},
      // Fields the client names in Connection are hop-by-hop too.
      {{{"Connection", "X-Secret, close"}, {"x-secret", "1"}, {"X-Other", "2"}}, {"X-Other"}},
      {{{"Transfer-Encoding", "chunked"},
        {"TE", "trailers"},
        {"Trailer", "a"},
        {"Proxy-Authorization", "Basic x"},
        {"Upgrade", "websocket"},
        {"Cookie", "c"}},
       {"Cookie"}},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.in) h.add(k, v);
    removeHopByHop(h);
    std::vector<std::string> kept;
    for (const auto& [k, v] : h.fields()) kept.push_back(k);
    // Compares names in order, so a rule that reordered the remaining fields would fail too.
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(HttpProxyRules, UpgradeAndForwardedFor) {
  Headers h;
  h.add("Connection", "keep-alive, Upgrade");
  h.add("Upgrade", "websocket");
  EXPECT_EQ(upgradeRequested(h), "websocket");
  Headers plain;
  plain.add("Upgrade", "websocket");
  // An Upgrade field alone is no request to switch; Connection has to list it as well.
  EXPECT_EQ(upgradeRequested(plain), "");

  Headers f;
  appendForwardedFor(f, "192.0.2.7");
  EXPECT_EQ(f.get("X-Forwarded-For"), "192.0.2.7");
  f.add("X-Forwarded-For", "198.51.100.1");
  // By now there are two fields. They are joined in their order into one, with the new address
  // last, so that the list still reads from the first hop to the latest.
  appendForwardedFor(f, "192.0.2.8");
  EXPECT_EQ(f.values("X-Forwarded-For"),
            std::vector<std::string>{"192.0.2.7, 198.51.100.1, 192.0.2.8"});
}

// Only a path from the root gets the prefix. One that already has it stays as it is, or it would
// be prefixed twice. A relative path resolves under the page's own address, and a full URL names
// its own host.
TEST(HttpProxyRules, PrefixLocation) {
  const std::tuple<const char*, const char*> cases[] = {
      {"/login", "/web/app1/login"},
      {"/", "/web/app1/"},
      {"/web/app1/x", "/web/app1/x"},
      {"http://other.test/login", "http://other.test/login"},
      {"login", "login"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(prefixLocation(in, "/web/app1"), want) << in;
}

TEST(HttpProxyRules, HtmlDetectionAndDecoding) {
  EXPECT_TRUE(isHtml("Text/HTML; charset=utf-8"));
  EXPECT_FALSE(isHtml("application/json"));

  const std::string page = "<html><head></head><body>" + std::string(10000, 'x') + "</body></html>";
  // compressBound reckons with the short zlib wrapper, so some room is added for the longer gzip
  // header and trailer. The single deflate call below can only finish if everything fits.
  std::string gz(compressBound(page.size()) + 32, '\0');
  z_stream z{};
  // Window bits of 15 give the largest window, and adding 16 asks zlib for a gzip wrapper.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(page.data()));
  z.avail_in = static_cast<uInt>(page.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);

  auto decoded = decodeContent(gz, "gzip", 16 << 20);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, page);
  auto cut = decodeContent(gz, "gzip", 100);
  ASSERT_TRUE(cut);
  // The limit counts decoded bytes and cuts the result without an error, so a small input cannot
  // unpack to unbounded memory. A caller that needs the whole page must set it high enough.
  EXPECT_EQ(*cut, page.substr(0, 100));
  // Content without an encoding is passed through, but cut to the limit all the same.
  EXPECT_EQ(*decodeContent("plain", "", 3), "pla");
  EXPECT_FALSE(decodeContent("not gzip at all", "gzip", 1000));
  // An encoding that is not supported is an error, so the caller does not take the packed bytes
  // for text.
  EXPECT_FALSE(decodeContent("x", "br", 1000));
}

TEST(HttpProxyRules, AnswerFramingTable) {
  struct Case {
    bool headRequest;
    int status;
    std::optional<uint64_t> length;
    bool chunked;
    BodyFraming framing;
  };
  using enum BodyFraming;
  // The request method and status are looked at first: an answer to HEAD, a 1xx, a 204 or a 304
  // has no body even if it states a length of 10. Otherwise chunked coding or a length marks the
  // end, and with neither only the closing of the connection does. A length of 0 is still a
  // length, not a missing one.
  const Case cases[] = {
      {false, 200, 10, false, Length},
      {false, 200, 0, false, Length},
      {false, 200, std::nullopt, true, Chunked},
      {false, 200, std::nullopt, false, UntilClose},
      {false, 404, 5, false, Length},
      // Whatever the fields say, these carry no body.
      {true, 200, 10, false, None},
      {true, 200, std::nullopt, true, None},
      {false, 204, 10, false, None},
      {false, 304, 10, false, None},
      {false, 103, std::nullopt, false, None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answerFraming(c.headRequest, c.status, c.length, c.chunked), c.framing)
        << c.headRequest << " " << c.status;
  }
}

TEST(HttpProxyRules, UpstreamReuseTable) {
  using enum BodyFraming;
  // The one combination in which everything is in order. Each row below spoils a single field of a
  // copy, so a failure points to the condition that is not checked.
  const AnswerEnd reusable{.requestSent = true,
                           .version = 11,
                           .keepAlive = true,
                           .framing = Length,
                           .bodyComplete = true,
                           .bytesBeyond = false};
  EXPECT_TRUE(upstreamReusable(reusable));
  // These framings also show where the answer ends without closing the connection.
  for (const auto framing : {None, Chunked}) {
    auto end = reusable;
    end.framing = framing;
    EXPECT_TRUE(upstreamReusable(end));
  }
  struct Case {
    const char* why;
    // A plain function pointer is enough, as none of the lambdas captures anything.
    void (*spoil)(AnswerEnd&);
  };
  const Case spoiled[] = {
      {"request not sent whole", [](AnswerEnd& e) { e.requestSent = false; }},
      {"HTTP/1.0", [](AnswerEnd& e) { e.version = 10; }},
      {"Connection: close", [](AnswerEnd& e) { e.keepAlive = false; }},
      {"protocol switched", [](AnswerEnd& e) { e.upgraded = true; }},
      {"body ends with the connection", [](AnswerEnd& e) { e.framing = UntilClose; }},
      {"body not read to its end", [](AnswerEnd& e) { e.bodyComplete = false; }},
      {"bytes after the answer", [](AnswerEnd& e) { e.bytesBeyond = true; }},
  };
  for (const auto& c : spoiled) {
    auto end = reusable;
    c.spoil(end);
    EXPECT_FALSE(upstreamReusable(end)) << c.why;
  }
}

TEST(HttpProxyRules, RetryTable) {
  struct Case {
    FailedAttempt attempt;
    bool retry;
  };
  // A retry needs all four conditions: a reused connection, no answer begun, an unread client body
  // and an idempotent method. A kept connection may have been closed by the upstream while idle,
  // which says nothing about the request. A PUT passes as long as its body has not been touched.
  // Fields not named in a row keep their defaults.
  const Case cases[] = {
      {{.method = "GET", .reusedConnection = true}, true},
      {{.method = "HEAD", .reusedConnection = true}, true},
      {{.method = "PUT", .reusedConnection = true}, true},
      {{.method = "DELETE", .reusedConnection = true}, true},
      {{.method = "OPTIONS", .reusedConnection = true}, true},
      // A fresh connection that failed says something about the upstream.
      {{.method = "GET", .reusedConnection = false}, false},
      // The upstream had begun to answer: whatever it did, it saw the request.
      {{.method = "GET", .reusedConnection = true, .answerStarted = true}, false},
      // The client's body cannot be sent a second time.
      {{.method = "PUT", .reusedConnection = true, .clientBodyRead = true}, false},
      // Not idempotent: the upstream may have acted on it before it failed.
      {{.method = "POST", .reusedConnection = true}, false},
      {{.method = "PATCH", .reusedConnection = true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryAllowed(c.attempt), c.retry)
        << c.attempt.method << " reused=" << c.attempt.reusedConnection
        << " started=" << c.attempt.answerStarted << " body=" << c.attempt.clientBodyRead;
  }
}

TEST(HttpFiles, RangeTable) {
  struct Case {
    const char* header;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
    std::optional<RangeError> error;
  };
  // Both ends of a range count, so "0-99" is 100 bytes. "-10" means the last ten, which start at
  // 990 of 1000, and "-5000" is cut to the whole file. "900-5000" ends at the last byte and gives
  // 100. A well-formed range that covers no byte is NoOverlap, which includes any start in an
  // empty file; a reversed range, other units or no numbers are Invalid.
  const Case cases[] = {
      {"bytes=0-99", 1000, {{0, 100}}, {}},
      {"bytes=990-", 1000, {{990, 10}}, {}},
      {"bytes=-10", 1000, {{990, 10}}, {}},
      {"bytes=-5000", 1000, {{0, 1000}}, {}},
      {"bytes=900-5000", 1000, {{900, 100}}, {}},
      {"bytes=0-0,5-9", 1000, {{0, 1}, {5, 5}}, {}},
      {"bytes=1000-", 1000, {}, RangeError::NoOverlap},
      {"bytes=0-", 0, {}, RangeError::NoOverlap},
      {"bytes=-0", 1000, {}, RangeError::NoOverlap},
      {"bytes=5-1", 1000, {}, RangeError::Invalid},
      {"bytes=abc", 1000, {}, RangeError::Invalid},
      {"items=0-1", 1000, {}, RangeError::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = parseRange(c.header, c.size);
    if (c.error) {
      // Stops this test at once, since reading the error of a successful result is not allowed.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& r : *got) ranges.emplace_back(r.start, r.length);
    EXPECT_EQ(ranges, c.ranges);
  }
  // The quote inside the name is escaped, or it would end the quoted file name early.
  EXPECT_EQ(attachmentDisposition("a\"b.zip"), "attachment; filename=\"a\\\"b.zip\"");
}

}  // namespace
}  // namespace pb::http
