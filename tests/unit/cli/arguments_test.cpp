// SPDX-License-Identifier: Apache-2.0
#include "cli/arguments.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cli/connection.hpp"
#include "cli/table.hpp"

namespace pb::cli {
namespace {

// Checks option parsing, the choice of connection settings and the layout of tables. The parsing
// tests use the rules below: a long name, a short letter or 0 for none, whether a value follows,
// and whether the option may be repeated. The connection tests go through resolve(), which parses
// the words with the rules of connectionOptions() and hands the result, a made-up environment and
// a list of config files to resolveConnection().
const std::vector<OptionRule> kSpecs = {
    {"follow", 'f', false}, {"output", 'o', true}, {"get", 0, true, true}};

// The word after "--" is an operand even though it starts with a dash; no rule for "n" exists, so
// reading it as an option would fail the parse.
TEST(ArgumentsTest, OptionsMayFollowOperandsInEveryForm) {
  auto args =
      Arguments::parse({"app", "-f", "--output=x", "--get", "/a", "--get=/b", "--", "-n"}, kSpecs);
  ASSERT_TRUE(args);
  EXPECT_TRUE(args->has("follow"));
  EXPECT_EQ(args->value("output"), "x");
  EXPECT_EQ(args->values("get"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(args->positional(), (std::vector<std::string>{"app", "-n"}));
}

TEST(ArgumentsTest, MistakesAreUsageErrors) {
  // In turn: an unknown option, a value that is missing, a value given to an option that takes
  // none, and a repeat of an option not marked as repeatable.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--nope"}, {"-o"}, {"--follow=yes"}, {"-o", "a", "-o", "b"}}) {
    auto args = Arguments::parse(words, kSpecs);
    ASSERT_FALSE(args) << words[0];
    EXPECT_EQ(args.error().status, ExitStatus::Usage);
  }
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not see each other's files.
    dir_ = ::testing::TempDir() + "/cli-connection-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  Outcome<Connection> resolve(const std::vector<std::string>& words,
                              std::map<std::string, std::string> env,
                              std::vector<std::string> configs) {
    ConnectionSources sources;
    // A name that is not in the map reads as unset, which differs from set but empty.
    sources.env = [env](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    sources.configFiles = std::move(configs);
    // No test writes this file, so the expected default password stays empty whatever the machine
    // holds.
    sources.fallbackPasswordFile = dir_ + "/none";
    auto args = Arguments::parse(words, connectionOptions());
    // The words passed in have to parse, because the result is dereferenced here without a check.
    return resolveConnection(*args, sources);
  }
  std::string dir_;
};

TEST_F(ConnectionTest, OptionThenEnvironmentThenUserConfigThenSystemConfig) {
  // Sources are merged key by key: the user file sets the address alone, so the user name and
  // password still come from the system file behind it.
  const std::string user = write("user.conf", "url = http://user:1\n");
  const std::string system =
      write("system.conf", "# shared\nurl = http://system:1\nuser = ops\npassword = s3\n");
  auto fromFiles = resolve({}, {}, {user, system});
  ASSERT_TRUE(fromFiles);
  EXPECT_EQ(fromFiles->url, "http://user:1");
  EXPECT_EQ(fromFiles->user, "ops");
  EXPECT_EQ(fromFiles->password, "s3");
  EXPECT_EQ(resolve({}, {{"PB_URL", "http://env:1/"}}, {user})->url, "http://env:1");
  EXPECT_EQ(resolve({"--url", "http://opt:1"}, {{"PB_URL", "http://env:1"}}, {user})->url,
            "http://opt:1");
  auto defaults = resolve({}, {}, {});
  EXPECT_EQ(defaults->url, kDefaultURL);
  EXPECT_EQ(defaults->user, "admin");
  EXPECT_EQ(defaults->password, "");
}

TEST_F(ConnectionTest, PasswordFileLosesItsLineBreakAndWinsOverConfig) {
  const std::string file = write("pw", "secret\n");
  const std::string config = write("c.conf", "password = other\n");
  EXPECT_EQ(resolve({}, {{"PB_PASSWORD_FILE", file}}, {config})->password, "secret");
  EXPECT_EQ(resolve({"--password-insecure", "typed"}, {{"PB_PASSWORD_FILE", file}}, {})->password,
            "typed");
  // A password file that was asked for has to exist, whereas the absent fallback file in the other
  // tests passes without an error.
  auto missing = resolve({"--password-file", dir_ + "/absent"}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, ExitStatus::Usage);
}

TEST_F(ConnectionTest, BadConfigLinesAndAddressesAreUsageErrors) {
  auto badKey = resolve({}, {}, {write("bad.conf", "url = http://x\npasswd = y\n")});
  ASSERT_FALSE(badKey);
  // The unknown key stands on the second line, and the message points there as file name and line
  // number.
  EXPECT_NE(badKey.error().message.find("bad.conf:2"), std::string::npos);
  // The address has no scheme, which is refused rather than filled in.
  EXPECT_FALSE(resolve({"--url", "127.0.0.1:7600"}, {}, {}));
}

TEST(TableTest, ColumnsLineUpByDisplayWidth) {
  // Each of the two Chinese characters takes two columns, so "网页" counts as four. The first column
  // is as wide as "longer", six, plus two spaces, so the second begins at column eight in every
  // row.
  EXPECT_EQ(renderTable({"ID", "NAME"}, {{"a", "网页"}, {"longer", "x"}}),
            "ID      NAME\na       网页\nlonger  x\n");
  EXPECT_EQ(displayWidth("网页x"), 5u);
}

}  // namespace
}  // namespace pb::cli
