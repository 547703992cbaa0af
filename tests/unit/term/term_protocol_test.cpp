// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "term/http_routes.hpp"
#include "term/protocol.hpp"
#include "term/spawn_plan.hpp"

namespace pb::term {
namespace {

TEST(TermProtocol, StartAndResizeMessages) {
  const auto start = parseStartRequest(R"({"AuthToken":"t","columns":120,"rows":40})");
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->authToken, "t");
  EXPECT_EQ(start->size.columns, 120);
  EXPECT_EQ(start->size.rows, 40);

  // Missing fields fall back to 80 by 24, but a field that is present and wrong is an error: zero,
  // too large, a quoted number or a fraction.
  const auto defaults = parseStartRequest("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->size.columns, 80);
  EXPECT_EQ(defaults->size.rows, 24);

  for (const char* bad :
       {"", "[]", "{\"columns\":0}", "{\"rows\":70000}", "{\"rows\":\"5\"}", "{\"columns\":1.5}"}) {
    EXPECT_FALSE(parseStartRequest(bad)) << bad;
  }
  const auto resize = parseResize(R"({"columns":3,"rows":2})");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->columns, 3);
  EXPECT_EQ(resize->rows, 2);
}

TEST(TermProtocol, MessageTypes) {
  const auto input = parseClientMessage("0ls\n");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->kind, ClientKind::Input);
  EXPECT_EQ(input->payload, "ls\n");
  EXPECT_EQ(parseClientMessage("2")->kind, ClientKind::Pause);
  EXPECT_EQ(parseClientMessage("3")->kind, ClientKind::Resume);
  EXPECT_FALSE(parseClientMessage(""));
  EXPECT_FALSE(parseClientMessage("9"));

  // Output may contain zero bytes, so both sides are built with explicit lengths; without them the
  // literals would end at the zero.
  EXPECT_EQ(outputMessage(std::string_view("a\0b", 3)), std::string("0a\0b", 4));
  EXPECT_EQ(titleMessage("sh (host)"), "1sh (host)");
  EXPECT_EQ(preferencesMessage(), "2{}");
  EXPECT_EQ(closeCodeForWaitStatus(0), 1000);
  // A wait status holds the exit code in its second byte, so 3 << 8 is an exit with code 3, while
  // a plain 9 is death by signal 9. Only a clean exit gives 1000, the normal close code.
  EXPECT_EQ(closeCodeForWaitStatus(3 << 8), 1011);
  EXPECT_EQ(closeCodeForWaitStatus(9), 1011) << "killed by a signal";
}

TEST(TermProtocol, ChildEnvironmentReplacesEntries) {
  // Names are compared up to the equals sign, so TERMX survives although it begins with TERM.
  // Replaced entries move to the end. Without a user, an inherited TTYD_USER is left alone.
  const auto env = childEnvironment({"PATH=/bin", "TERM=dumb", "TTYD_USER=old", "TERMX=1"}, "app");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "TERMX=1", "TERM=xterm-256color",
                                           "TTYD_USER=app"}));
  EXPECT_EQ(childEnvironment({"TTYD_USER=x"}, std::nullopt),
            (std::vector<std::string>{"TTYD_USER=x", "TERM=xterm-256color"}));
}

TEST(TermProtocol, ProgramSearch) {
  // Neither a missing directory nor the empty entry between the colons stops the search from
  // reaching /bin.
  EXPECT_EQ(findProgram("sh", "/nonexistent::/bin").value(), "/bin/sh");
  EXPECT_EQ(findProgram("./x", "/bin").value(), "./x") << "a path is taken as given";
  EXPECT_FALSE(findProgram("pb-no-such-program", "/bin:/usr/bin"));
}

// Sets the fields directly, without parseOptions, so base must already be in its trimmed form: no
// slash at the end, and empty for the root.
Options withBase(std::string base, std::string authHeader = "") {
  Options o;
  o.basePath = std::move(base);
  o.authHeader = std::move(authHeader);
  o.command = {"sh"};
  return o;
}

TEST(TermRoutes, PathsUnderTheBase) {
  const Options o = withBase("/ttyd/App");
  struct Case {
    std::string_view target;
    int status;
    // Empty when the reply must have no Location header. The redirect adds the slash before the
    // query and keeps the query.
    std::string_view location;
  } cases[] = {
      {"/ttyd/App", 302, "/ttyd/App/"},
      {"/ttyd/App?x=1", 302, "/ttyd/App/?x=1"},
      {"/ttyd/App/", 200, ""},
      {"/ttyd/App/?x=1", 200, ""},
      {"/ttyd/App/token", 200, ""},
      {"/ttyd/App/ws", 400, ""},  // not an upgrade
      {"/ttyd/App/assets/nope.js", 404, ""},
      {"/ttyd/App/other", 404, ""},
      {"/ttyd/Apple/", 404, ""},
      {"/ttyd/app/", 404, ""},
      {"/", 404, ""},
  };
  for (const auto& c : cases) {
    const Decision d = decide(o, {"GET", c.target, std::nullopt, false, false}, false);
    EXPECT_FALSE(d.acceptWebSocket);
    EXPECT_EQ(d.reply.status, c.status) << c.target;
    std::string location;
    for (const auto& [name, value] : d.reply.headers) {
      if (name == "Location") location = value;
    }
    EXPECT_EQ(location, c.location) << c.target;
  }
  EXPECT_EQ(decide(o, {"GET", "/ttyd/App/token", std::nullopt}, false).reply.body,
            R"({"token": ""})");
  EXPECT_EQ(decide(withBase(""), {"GET", "/", std::nullopt}, false).reply.status, 200);
}

TEST(TermRoutes, PageNamesOnlyServedAssets) {
  const Options o = withBase("/b");
  const std::string page(decide(o, {"GET", "/b/", std::nullopt}, false).reply.body);
  size_t at = 0;
  int found = 0;
  // Each match starts at an opening quote; at + 1 skips it to find the closing one. A quoted
  // assets/x.js is thus requested as /b/assets/x.js, below the base. Continuing from the closing
  // quote keeps the loop moving.
  while ((at = page.find("\"assets/", at)) != std::string::npos) {
    const size_t end = page.find('"', at + 1);
    const std::string target = "/b/" + page.substr(at + 1, end - at - 1);
    const Decision d = decide(o, {"GET", target, std::nullopt}, false);
    EXPECT_EQ(d.reply.status, 200) << target;
    EXPECT_FALSE(d.reply.body.empty()) << target;
    at = end;
    ++found;
  }
  // The exact count also keeps the test from passing when the search matches nothing.
  EXPECT_EQ(found, 8);  // scripts, styles and the icon
}

TEST(TermRoutes, AuthHeaderAndWebSocket) {
  const Options o = withBase("/t", "X-Auth");
  const Decision refused = decide(o, {"GET", "/t/", std::nullopt}, false);
  EXPECT_EQ(refused.reply.status, 407);
  EXPECT_EQ(refused.reply.headers.back(),
            (std::pair<std::string, std::string>{"Proxy-Authenticate", "Basic realm=\"ttyd\""}));
  EXPECT_EQ(decide(o, {"GET", "/t/ws", std::nullopt, true, true}, false).reply.status, 407);
  EXPECT_TRUE(decide(o, {"GET", "/t/ws", "user", true, true}, false).acceptWebSocket);
  EXPECT_EQ(decide(o, {"GET", "/t/ws", "user", true, false}, false).reply.status, 400);
  EXPECT_EQ(decide(o, {"GET", "/t/ws", "user", true, true}, true).reply.status, 503);
  EXPECT_EQ(decide(o, {"GET", "/t/", "user"}, true).reply.status, 200) << "the page still loads";

  // With a token only that value gets in, to the page as to the WebSocket.
  Options tokened = o;
  tokened.authToken = "s3cret";
  for (const std::optional<std::string_view> value :
       {std::optional<std::string_view>(), std::optional<std::string_view>("user"),
        std::optional<std::string_view>(""), std::optional<std::string_view>("s3cre"),
        std::optional<std::string_view>("s3cret ")}) {
    EXPECT_EQ(decide(tokened, {"GET", "/t/ws", value, true, true}, false).reply.status, 407)
        << value.value_or("(none)");
  }
  EXPECT_TRUE(decide(tokened, {"GET", "/t/ws", "s3cret", true, true}, false).acceptWebSocket);
  EXPECT_EQ(decide(tokened, {"GET", "/t/", "s3cret"}, false).reply.status, 200);
}

}  // namespace
}  // namespace pb::term
