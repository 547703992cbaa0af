// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "term/options.hpp"

namespace pb::term {
namespace {

// The router's own command line is checked against this parser by the
// program contract tests; here, what those do not reach.
TEST(TermOptions, OptionsEndAtTheFirstWordThatIsNotOne) {
  // The word ip ends the options, so the second --port stays with the command and the port remains
  // 8101, not 9.
  const auto o = parseOptions(
      {"--base-path", "/ttyd/MyApp/", "--port", "8101", "ip", "--port", "9", "--", "/bin/sh"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->basePath, "/ttyd/MyApp") << "trailing slashes are trimmed";
  EXPECT_EQ(o->port, 8101);
  EXPECT_EQ(o->command, (std::vector<std::string>{"ip", "--port", "9", "--", "/bin/sh"}));
}

TEST(TermOptions, ShortAndAttachedForms) {
  // Values come attached to a short option, as the next word, or after an equals sign. The -- is
  // dropped and lets the command itself begin with a dash. A base path of / trims to the empty
  // string.
  const auto o = parseOptions(
      {"-i127.0.0.2", "-p", "0", "--base-path=/", "-HX-A", "-W", "-m3", "--", "-dash-program"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->interface, "127.0.0.2");
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->basePath, "");
  EXPECT_EQ(o->authHeader, "X-A");
  EXPECT_TRUE(o->writable);
  EXPECT_EQ(o->maxClients, 3u);
  EXPECT_EQ(o->command, (std::vector<std::string>{"-dash-program"}));
}

TEST(TermOptions, DetachTimeout) {
  EXPECT_EQ(parseOptions({"sh"})->detachTimeout, std::chrono::minutes(30));
  // The value is in seconds and may have a fraction: 0.25 becomes 250 ms. Zero is accepted too.
  EXPECT_EQ(parseOptions({"--detach-timeout", "0.25", "sh"})->detachTimeout,
            std::chrono::milliseconds(250));
  EXPECT_EQ(parseOptions({"-d0", "sh"})->detachTimeout, std::chrono::milliseconds(0));
}

TEST(TermOptions, Errors) {
  // An empty message marks a list that must parse. 65536 is one above the highest port, and
  // --bogus=1 is reported without its value.
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--bogus", "sh"}, "unknown option --bogus"},
      {{"--bogus=1", "sh"}, "unknown option --bogus"},
      {{"-x", "sh"}, "unknown option -x"},
      {{"--port"}, "option --port needs a value"},
      {{"sh", "--port"}, ""},  // belongs to the command
      {{"--port", "65536", "sh"}, "option --port: invalid number \"65536\""},
      {{"--port", "8x", "sh"}, "option --port: invalid number \"8x\""},
      {{"--max-clients", "-1", "sh"}, "option --max-clients: invalid number \"-1\""},
      {{"--base-path", "ttyd", "sh"}, "option --base-path: \"ttyd\" does not start with /"},
      {{"--writable=yes", "sh"}, "option --writable takes no value"},
      {{"--detach-timeout", "-1", "sh"},
       "option --detach-timeout: invalid number of seconds \"-1\""},
      {{"--detach-timeout", "1e9", "sh"},
       "option --detach-timeout: invalid number of seconds \"1e9\""},
      {{"-Wx", "sh"}, "option -W takes no value"},
      {{"--port", "1"}, "no command given"},
      {{"--"}, "no command given"},
  };
  for (const auto& c : cases) {
    const auto o = parseOptions(c.arguments);
    if (c.message.empty()) {
      EXPECT_TRUE(o) << c.arguments.front();
    } else {
      ASSERT_FALSE(o) << c.message;
      EXPECT_EQ(o.error().message(), c.message);
    }
  }
  // Help is the exception to the rule that a command must be given.
  const auto help = parseOptions({"--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
}

TEST(TermOptions, AuthTokenComesFromTheEnvironmentAndStaysThere) {
  auto o = parseOptions({"--auth-header", "X-A", "sh"});
  ASSERT_TRUE(o);
  std::vector<std::string> env = {"PATH=/bin", "PB_TERM_AUTH_TOKEN=abc", "PB_TERM_AUTH_TOKENX=1"};
  ASSERT_TRUE(takeAuthToken(*o, env));
  EXPECT_EQ(o->authToken, "abc");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "PB_TERM_AUTH_TOKENX=1"}))
      << "the commands never inherit it";

  auto bare = parseOptions({"sh"});
  std::vector<std::string> tokenOnly = {"PB_TERM_AUTH_TOKEN=abc"};
  const auto refused = takeAuthToken(*bare, tokenOnly);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "PB_TERM_AUTH_TOKEN needs --auth-header");
}

}  // namespace
}  // namespace pb::term
