// SPDX-License-Identifier: Apache-2.0
#include "router/apps/options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/fs.hpp"
#include "router/web/web_proxy.hpp"

namespace pb {
namespace {

namespace stdfs = std::filesystem;

// Checks how an app's options are declared, given values, checked and saved. The first tests work
// on strings alone; the AppOptionsFiles tests build a temporary apps tree for loadAppOptions,
// appWebConfig and saveAppEnvironment. There a default gives way to the package's .env, and that
// to the saved environment file. Symbolic links planted in the tree must not be followed on
// reading or writing.
TEST(AppOptions, DefaultText) {
  const std::pair<const char*, const char*> cases[] = {
      {"8080", "8080"},     {"1000000", "1e+06"}, {"123456", "123456"},
      {"0.0001", "0.0001"}, {"0.00001", "1e-05"}, {"1.5", "1.5"},
      {"-2", "-2"},         {"true", "true"},     {"false", "false"},
      {"\"text\"", "text"}, {"1e21", "1e+21"},    {"12345678", "1.2345678e+07"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(defaultText(*json::parse(in)), want) << in;
}

// Covers the line format of environment text, the rule for option names and the strict integer
// parser.
TEST(AppOptions, EnvTextAndNames) {
  const auto env = parseEnv(
      "# comment\r\n  A=1\r\nPORT= 8080\nB=x=y\n=nothing\nnoequals\n9BAD=1\n B2 =v \nA=2\n");
  // The last assignment of a name wins, so A is 2. The first "=" splits, so B keeps "x=y". Blanks
  // go from the ends of the line and around the name, but one right after "=" stays, as in PORT.
  // Lines with no name, no "=" or a name starting with a digit are dropped.
  const std::map<std::string, std::string> want = {
      {"A", "2"}, {"B", "x=y"}, {"B2", "v"}, {"PORT", " 8080"}};
  EXPECT_EQ(env, want);
  // A line over 64 KiB ends the reading; what came before counts.
  const auto cut = parseEnv("A=1\nB=" + std::string(70000, 'x') + "\nC=3\n");
  // B's line has 70002 characters against a limit of 65536, so C is lost along with it.
  EXPECT_EQ(cut, (std::map<std::string, std::string>{{"A", "1"}}));

  EXPECT_TRUE(isOptionName("_A9"));
  EXPECT_FALSE(isOptionName("9A"));
  EXPECT_FALSE(isOptionName("A-B"));
  EXPECT_FALSE(isOptionName(""));
  // One sign may lead, but a blank, a second sign or a number too large to hold gives nullopt.
  EXPECT_EQ(parseDecimalInt("+8080"), 8080);
  EXPECT_EQ(parseDecimalInt("-1"), -1);
  EXPECT_EQ(parseDecimalInt(" 8080"), std::nullopt);
  EXPECT_EQ(parseDecimalInt("+-1"), std::nullopt);
  EXPECT_EQ(parseDecimalInt("99999999999999999999"), std::nullopt);
}

// Keys are matched without regard to case, as AttrName shows, and written back in lower case.
TEST(AppOptions, JsonShape) {
  auto options = parseAppOptions(
      R"([{"AttrName":"PORT","default":8080,"type":"integer","min":1,"label":{"zh":"端口","en":"Port"},"required":true},
          {"attrname":"X","type":"text","max":null}])");
  ASSERT_TRUE(options) << options.error().message();
  ASSERT_EQ(options->size(), 2u);
  // A missing default is written as null, while a null max is left out. The label's languages come
  // out sorted, en before zh.
  EXPECT_EQ(
      json::compact(toJson(*options)),
      R"([{"attrname":"PORT","default":8080,"type":"integer","min":1,"label":{"en":"Port","zh":"端口"},"required":true},)"
      R"({"attrname":"X","default":null,"type":"text"}])");
  // One bad entry fails the whole list, as does a top level that is no array.
  EXPECT_FALSE(parseAppOptions("{}"));
  EXPECT_FALSE(parseAppOptions(R"([{"attrname":5}])"));
  EXPECT_FALSE(parseAppOptions("not json"));
}

TEST(AppOptions, PostedValuesAreChecked) {
  auto declared = *parseAppOptions(
      R"([{"attrname":"PORT","type":"integer","required":true,"value":"80"},{"attrname":"NAME"}])");
  // PORT is not posted, so it keeps "80", which also satisfies its required flag. The undeclared
  // name causes no error.
  auto kept = applyPostedOptions(declared, {{"NAME", "x"}, {"UNDECLARED", "y"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0].Value, "80");
  EXPECT_EQ((*kept)[1].Value, "x");

  // A line break inside a value would spill onto a second line of the saved file, which holds one
  // NAME=value per line.
  const std::pair<std::map<std::string, std::string>, const char*> refusals[] = {
      {{{"NAME", "a\nb"}}, "invalid option: NAME"}, {{{"NAME", "a\rb"}}, "invalid option: NAME"},
      {{{"PORT", ""}}, "required: PORT"},           {{{"PORT", " 8080"}}, "not integer: PORT"},
      {{{"PORT", "80a"}}, "not integer: PORT"},
  };
  for (const auto& [posted, want] : refusals) {
    auto result = applyPostedOptions(declared, posted);
    ASSERT_FALSE(result) << want;
    EXPECT_EQ(result.error().message(), want);
  }
  // Declared names are checked even when nothing is posted.
  auto badName = *parseAppOptions(R"([{"attrname":"BAD-NAME"}])");
  EXPECT_EQ(applyPostedOptions(badName, {}).error().message(), "invalid option: BAD-NAME");
}

// Gives each test its own apps directory with app1 at version 1.0 and no option files, so a test
// writes just the sources it needs.
class AppOptionsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the array must be writable and is copied into
    // apps_ only afterwards.
    char pattern[] = "/tmp/pb-options-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    apps_ = pattern;
    app_.ID = "app1";
    app_.Version = "1.0";
    app_.Port = 9000;
    app_.UID = static_cast<int>(::getuid());
    appDir_ = apps_ + "/app1";
    stdfs::create_directories(appDir_ + "/v1.0/app");
  }
  void TearDown() override { stdfs::remove_all(apps_); }
  // Creates missing parent directories first. The stream is a temporary, so the text is flushed
  // and closed before the call returns.
  void write(const std::string& rel, const std::string& text) {
    stdfs::create_directories(stdfs::path(appDir_ + "/" + rel).parent_path());
    std::ofstream(appDir_ + "/" + rel) << text;
  }
  // The marker text makes a comparison with a missing file fail readably instead of dereferencing
  // an empty result.
  std::string read(const std::string& rel) {
    return fs::readFile(appDir_ + "/" + rel).value_or("<missing>");
  }

  std::string apps_;
  std::string appDir_;
  InstalledApp app_;
};

TEST_F(AppOptionsFiles, ValuesComeFromSavedThenPackageThenDefault) {
  write(
      "v1.0/app/option.json",
      R"([{"attrname":"A","default":"da"},{"attrname":"B","default":"db"},{"attrname":"C","default":8080},)"
      R"({"attrname":"D","value":"declared"}])");
  write("v1.0/app/.env", "A=pa\nB=pb\n");
  write("native-state/app-config/environment", "A=sa\n");
  auto loaded = loadAppOptions(apps_, app_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  std::vector<std::string> values;
  for (const auto& o : loaded->options) values.push_back(o.Value);
  // A has all three sources and takes the saved "sa"; B takes "pb" over "db"; C's numeric default
  // becomes text; D has no entry in either file and keeps its declared value.
  EXPECT_EQ(values, (std::vector<std::string>{"sa", "pb", "8080", "declared"}));
  EXPECT_EQ(loaded->environmentPath, appDir_ + "/native-state/app-config/environment");
}

TEST_F(AppOptionsFiles, MissingDeclarationsFailButWebConfigFallsBack) {
  auto loaded = loadAppOptions(apps_, app_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "open " + appDir_ + "/v1.0/app/option.json: no such file or directory");
  // The same missing file is no error here: the port comes from the app record and the path is
  // "/".
  const AppWebConfig config = appWebConfig(apps_, app_);
  EXPECT_EQ(config.port, 9000);
  EXPECT_EQ(config.path, "/");
}

TEST_F(AppOptionsFiles, LinksPlantedOnTheWayReadAsAbsent) {
  write("v1.0/app/option.json", R"([{"attrname":"A","default":"da"}])");
  // Saved values through a linked directory, package values through a linked file.
  write("elsewhere/environment", "A=host\n");
  write("host.env", "A=host\n");
  stdfs::create_directories(appDir_ + "/native-state");
  stdfs::create_directory_symlink(appDir_ + "/elsewhere", appDir_ + "/native-state/app-config");
  stdfs::create_symlink(appDir_ + "/host.env", appDir_ + "/v1.0/app/.env");
  auto loaded = loadAppOptions(apps_, app_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Following either link would give "host", so the default shows that both were passed over.
  EXPECT_EQ(loaded->options.at(0).Value, "da");

  // The declarations themselves behind a linked version directory are missing.
  stdfs::rename(appDir_ + "/v1.0", appDir_ + "/real");
  // The file can still be reached through this link, so a plain open would succeed; the load must
  // report it missing all the same.
  stdfs::create_directory_symlink(appDir_ + "/real", appDir_ + "/v1.0");
  loaded = loadAppOptions(apps_, app_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "open " + appDir_ + "/v1.0/app/option.json: no such file or directory");
}

TEST_F(AppOptionsFiles, WebConfigFollowsOptionOrder) {
  write("v1.0/app/option.json",
        R"([{"attrname":"APP_PORT_WEB","default":81},{"attrname":"PORT","default":82},)"
        R"({"attrname":"APP_WEB_LOGIN_URI","default":"/login"}])");
  AppWebConfig config = appWebConfig(apps_, app_);
  // Both options can supply the port; PORT, declared second, wins over 81.
  EXPECT_EQ(config.port, 82);
  EXPECT_EQ(config.path, "/login");
  // A blank after "=" makes the value no integer, and a path must start with "/".
  write("native-state/app-config/environment", "PORT= 8080\nAPP_WEB_LOGIN_URI=login\n");
  config = appWebConfig(apps_, app_);
  // The unusable PORT value falls back to APP_PORT_WEB's 81, not to PORT's own default 82 or the
  // record's 9000.
  EXPECT_EQ(config.port, 81);
  EXPECT_EQ(config.path, "/");
}

TEST_F(AppOptionsFiles, SaveWritesLinesAndNeverFollowsLinks) {
  auto options = *parseAppOptions(R"([{"attrname":"A","value":"1"},{"attrname":"B"}])");
  // The app planted a link where the file goes: the link is replaced, its
  // target left alone.
  write("outside", "keep");
  stdfs::create_directories(appDir_ + "/native-state/app-config");
  stdfs::create_symlink(appDir_ + "/outside", appDir_ + "/native-state/app-config/environment");
  ASSERT_TRUE(saveAppEnvironment(apps_, app_, options));
  // An option without a value still gets its line, "B=".
  EXPECT_EQ(read("native-state/app-config/environment"), "A=1\nB=\n");
  EXPECT_EQ(read("outside"), "keep");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a surviving link and report on its target.
  ASSERT_EQ(::lstat((appDir_ + "/native-state/app-config/environment").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask takes in the setuid, setgid and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE(saveAppEnvironment(apps_, app_, {}));
  // With no options the file holds a single newline and is not empty.
  EXPECT_EQ(read("native-state/app-config/environment"), "\n");

  // A linked directory on the way is replaced, never written through.
  stdfs::remove_all(appDir_ + "/native-state");
  stdfs::create_directories(apps_ + "/elsewhere");
  stdfs::create_directories(appDir_ + "/native-state");
  stdfs::create_directory_symlink(apps_ + "/elsewhere", appDir_ + "/native-state/app-config");
  ASSERT_TRUE(saveAppEnvironment(apps_, app_, options));
  // The link led out of the app's own directory, so a file here would mean the save had escaped
  // it.
  EXPECT_FALSE(stdfs::exists(apps_ + "/elsewhere/environment"));
  EXPECT_FALSE(stdfs::is_symlink(appDir_ + "/native-state/app-config"));
  EXPECT_EQ(read("native-state/app-config/environment"), "A=1\nB=\n");
}

}  // namespace
}  // namespace pb
