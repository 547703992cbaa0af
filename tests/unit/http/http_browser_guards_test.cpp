// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "router/api/post_only.hpp"
#include "router/http/browser_guards.hpp"

namespace pb::http {
namespace {

// Checks the rules that keep pages of one origin from acting on, reading or framing another. Two
// tables call the refusal functions directly with a method and fields: one covers changes, the
// other reads. The later tests cover the fields added to answers, then run whole handlers to see
// that a refused request never reaches the inner one. This helper builds the field lists, keeping
// repeated names as separate fields.
Headers fields(std::initializer_list<std::pair<std::string, std::string>> list) {
  Headers h;
  for (const auto& [name, value] : list) h.add(name, value);
  return h;
}

TEST(HttpBrowserGuards, OriginTable) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> fields;
    bool refused;
  };
  const std::pair<std::string, std::string> host = {"Host", "192.0.2.1:7600"};
  // An upgrade is recognised by this field alone: the row that leaves out Connection is refused as
  // well.
  const std::pair<std::string, std::string> ws = {"Upgrade", "websocket"};
  const Case cases[] = {
      {"POST", {host, {"Origin", "http://192.0.2.1:7600"}}, false},
      {"POST", {{"Host", "Router.LAN:7600"}, {"Origin", "http://router.lan:7600"}}, false},
      {"POST", {host}, false},  // curl and scripts send no Origin
      {"POST", {host, {"Origin", "http://192.0.2.1:7601"}}, true},  // the app port
      {"POST", {host, {"Origin", "https://192.0.2.1:7600"}}, true},
      {"POST", {host, {"Origin", "null"}}, true},
      {"PUT", {host, {"Origin", "http://evil.example"}}, true},
      {"DELETE", {host, {"Origin", "http://192.0.2.1:7600"}, {"Origin", "null"}}, true},
      {"POST", {{"Origin", "http://192.0.2.1:7600"}}, true},  // no Host to compare with
      {"GET", {host, {"Origin", "http://192.0.2.1:7601"}}, false},
      {"HEAD", {host, {"Origin", "null"}}, false},
      // A protocol upgrade is a change whatever its method.
      {"GET", {host, {"Connection", "Upgrade"}, ws, {"Origin", "http://192.0.2.1:7601"}}, true},
      {"GET", {host, ws, {"Origin", "null"}}, true},
      {"GET", {host, {"Connection", "Upgrade"}, ws, {"Origin", "http://192.0.2.1:7600"}}, false},
      {"GET", {host, {"Connection", "Upgrade"}, ws}, false},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [name, value] : c.fields) h.add(name, value);
    const auto reason = crossOriginRefusal(c.method, h);
    // The function returns the reason for a refusal, and no value when the request may go on.
    EXPECT_EQ(reason.has_value(), c.refused) << c.method << " " << h.get("Origin");
  }
}

// For GET and HEAD only. A site of same-origin or none passes whatever the mode. From elsewhere
// only a navigation to a whole document passes, as it shows the page to the user without giving
// the linking page its content. The values compare without regard to case.
TEST(HttpBrowserGuards, ReadsFromOtherOriginsOnAnAppPort) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> fields;
    bool refused;
  };
  const std::pair<std::string, std::string> host = {"Host", "127.0.0.1:7602"};
  // Builds the fields a browser sends with a request: who started it, how, and what the result is
  // for.
  const auto fetch = [&](const char* site, const char* mode, const char* dest) {
    return std::vector<std::pair<std::string, std::string>>{
        host, {"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", mode}, {"Sec-Fetch-Dest", dest}};
  };
  // The row with Sec-Fetch-Site alone is refused, because without mode and destination nothing
  // shows it to be a navigation of the whole window. Where those fields are absent, a foreign,
  // null or uncheckable Origin refuses the read, although crossOriginRefusal lets the same GET
  // through.
  const Case cases[] = {
      // The port's own page, the address bar, a link or the panel's hand-over.
      {"GET", fetch("same-origin", "cors", "empty"), false},
      {"GET", fetch("same-origin", "navigate", "iframe"), false},
      {"GET", fetch("none", "navigate", "document"), false},
      {"GET", fetch("same-site", "navigate", "document"), false},
      {"HEAD", fetch("Cross-Site", "Navigate", "Document"), false},
      // Another app's page (another port: the same site) or another site:
      // frames, fetches, images, scripts.
      {"GET", fetch("same-site", "navigate", "iframe"), true},
      {"GET", fetch("same-site", "no-cors", "image"), true},
      {"GET", fetch("same-site", "cors", "empty"), true},
      {"GET", fetch("cross-site", "no-cors", "script"), true},
      {"GET", fetch("cross-site", "navigate", "embed"), true},
      {"GET", {host, {"Sec-Fetch-Site", "same-site"}}, true},
      // Where no Sec-Fetch-* is sent, Origin tells of a CORS read.
      {"GET", {host}, false},
      {"GET", {host, {"Origin", "http://127.0.0.1:7602"}}, false},
      {"GET", {host, {"Origin", "http://127.0.0.1:7603"}}, true},
      {"HEAD", {host, {"Origin", "null"}}, true},
      {"GET", {{"Origin", "http://127.0.0.1:7602"}}, true},
      // Changes are crossOriginRefusal's.
      {"POST", fetch("same-site", "no-cors", "empty"), false},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [name, value] : c.fields) h.add(name, value);
    // A POST from another site yields no reason here, so a handler needs both checks to cover
    // reads and changes.
    EXPECT_EQ(crossOriginReadRefusal(c.method, h).has_value(), c.refused)
        << c.method << " " << h.get("Sec-Fetch-Site") << " " << h.get("Sec-Fetch-Dest") << " "
        << h.get("Origin");
  }
}

TEST(HttpBrowserGuards, AppPageIsolationFields) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Headers withPanel, withoutPanel;
  addAppPageIsolation(withPanel, "http://192.0.2.1:7600");
  addAppPageIsolation(withoutPanel, std::nullopt);
  // The panel's origin is listed beside 'self' so that the panel can show the app in a frame. The
  // comparison also fixes the order of the fields and that there are no others.
  EXPECT_EQ(withPanel.fields(),
            (Fields{{"Content-Security-Policy", "frame-ancestors 'self' http://192.0.2.1:7600"},
                    {"Cross-Origin-Resource-Policy", "same-origin"},
                    {"Cross-Origin-Opener-Policy", "same-origin"}}));
  // With no panel origin known, only the app's own pages may frame it.
  EXPECT_EQ(withoutPanel.get("Content-Security-Policy"), "frame-ancestors 'self'");
  // The app may not loosen them; its own other fields stay.
  Headers answer = fields({{"Cross-Origin-Resource-Policy", "cross-origin"},
                           {"cross-origin-opener-policy", "unsafe-none"},
                           {"Content-Security-Policy", "frame-ancestors *"},
                           {"Content-Type", "text/html"}});
  dropIsolationOverrides(answer);
  // Both cross-origin policies go, whatever the case of their names. The app's own
  // Content-Security-Policy stays: browsers enforce each policy they receive, so "frame-ancestors
  // *" cannot widen the one the router adds.
  EXPECT_EQ(answer.fields().size(), 2u);
  EXPECT_EQ(answer.get("Content-Type"), "text/html");
}

// The origin check is the outer wrapper and answers by itself, so neither the framing wrapper nor
// the inner handler runs for a foreign request.
TEST(HttpBrowserGuards, RefusalIsPlainTextAndFramingIsDenied) {
  bool reached = false;
  auto handler = refuseCrossOrigin(denyFraming([&](Request&, ResponseWriter& w) {
    reached = true;
    w.writeHeader(204);
  }));
  // Host "h" is the same on both sides and only the port differs, which already makes it another
  // origin.
  auto foreign = makeRequest("POST", "/api/start?app=x",
                             fields({{"Host", "h:7600"}, {"Origin", "http://h:7601"}}));
  RecordingResponseWriter refused;
  handler(foreign, refused);
  EXPECT_FALSE(reached);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // The text names both origins, so that whoever reads it can see which page was turned away and
  // where.
  EXPECT_EQ(refused.body,
            "cross-origin request refused: a page of http://h:7601 may not change anything on "
            "http://h:7600\n");

  auto own = makeRequest("POST", "/api/start?app=x",
                         fields({{"Host", "h:7600"}, {"Origin", "http://h:7600"}}));
  RecordingResponseWriter served;
  handler(own, served);
  EXPECT_TRUE(reached);
  // The fields have to be set before the inner handler calls writeHeader, as later ones would miss
  // the answer. Both are sent because browsers without frame-ancestors support go by
  // X-Frame-Options.
  EXPECT_EQ(served.sentHeaders.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(served.sentHeaders.get("Content-Security-Policy"), "frame-ancestors 'none'");
}

// The origin check lets a GET through, so an endpoint that changes state must not act on one: a
// mere link or image on a foreign page could trigger it.
TEST(HttpBrowserGuards, StateChangesTakePostOnly) {
  int reached = 0;
  auto handler = api::postOnly([&](Request&, ResponseWriter&) { ++reached; });
  for (const char* method : {"GET", "HEAD", "PUT", "OPTIONS"}) {
    auto r = makeRequest(method, "/api/clear-apps");
    RecordingResponseWriter w;
    handler(r, w);
    EXPECT_EQ(w.status, 405) << method;
    // A 405 answer has to name the methods that are allowed.
    EXPECT_EQ(w.sentHeaders.get("Allow"), "POST");
    EXPECT_EQ(w.sentHeaders.get("Content-Type"), "application/json");
    EXPECT_EQ(
        w.body,
        R"({"code":405,"msg":"method not allowed: this endpoint changes state and takes POST only"})");
  }
  auto post = makeRequest("POST", "/api/clear-apps");
  RecordingResponseWriter w;
  handler(post, w);
  // The counter runs across the whole test, so 1 also proves that none of the four refused methods
  // got through.
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace pb::http
