// SPDX-License-Identifier: Apache-2.0
#include "shim/shim_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shim/shim.hpp"
#include "support/temp_dir.hpp"

namespace pb::shim {
namespace {

// Checks how the shim's four command and keyword lists and its paths are settled from built-in
// defaults, JSON text, a file and the environment. defaultConfig is the yardstick: parseConfig and
// loadConfig fall back to it key by key or as a whole, and configFileText must write it so that it
// reads back equal.
TEST(ShimConfig, DefaultListSizes) {
  const ShimConfig config = defaultConfig();
  EXPECT_EQ(config.fakeAlways.size(), 12u);
  EXPECT_EQ(config.blockAlways.size(), 5u);
  EXPECT_EQ(config.hostKeywords.size(), 9u);
  EXPECT_EQ(config.passthroughCmds.size(), 17u);
}

TEST(ShimConfig, GivenListsReplaceDefaultsWhole) {
  // One given entry replaces all five default block entries; nothing is merged. An empty list and
  // null both count as not given, so a list cannot be emptied this way, and unknown keys are
  // ignored.
  const ShimConfig config =
      parseConfig(R"({"block_always":["dd"],"fake_always":[],"host_keywords":null,"extra":1})");
  EXPECT_EQ(config.blockAlways, std::vector<std::string>{"dd"});
  const ShimConfig defaults = defaultConfig();
  EXPECT_EQ(config.fakeAlways, defaults.fakeAlways);
  EXPECT_EQ(config.hostKeywords, defaults.hostKeywords);
  EXPECT_EQ(config.passthroughCmds, defaults.passthroughCmds);
}

TEST(ShimConfig, KeysMatchWithoutRegardToCase) {
  const ShimConfig config = parseConfig(R"({"Passthrough_CMDS":["busybox"]})");
  EXPECT_EQ(config.passthroughCmds, std::vector<std::string>{"busybox"});
}

TEST(ShimConfig, AnythingThatDoesNotDecodeMeansAllDefaults) {
  const ShimConfig defaults = defaultConfig();
  for (const char* text : {
           "",
           "{",
           "not json",
           "[]",
           "null",
           "{} trailing",
           // A bad list voids the good one beside it.
           R"({"block_always":["dd"],"fake_always":"reboot"})",
           R"({"block_always":["dd"],"fake_always":[1]})",
           R"({"block_always":["dd"],"host_keywords":{"a":1}})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseConfig(text), defaults);
  }
}

TEST(ShimConfig, ShippedFileTextReadsBackAsTheDefaults) {
  EXPECT_EQ(parseConfig(configFileText(defaultConfig())), defaultConfig());
  const std::string text = configFileText(defaultConfig());
  // Pins the two-space indent and fake_always as the first key; the next check pins that no
  // newline ends the text.
  EXPECT_TRUE(text.starts_with("{\n  \"fake_always\": [\n    \"reboot\",\n"));
  EXPECT_NE(text.back(), '\n');
}

TEST(ShimConfig, LoadsFileAndFallsBackWhenUnreadable) {
  const pbtest::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const auto path = dir / "config.json";
  std::ofstream(path) << R"({"block_always":["dd"]})";
  EXPECT_EQ(loadConfig(path.c_str()).blockAlways, std::vector<std::string>{"dd"});
  EXPECT_EQ(loadConfig((dir / "missing.json").c_str()), defaultConfig());
  // A directory exists but cannot be read as a file, and that too ends in the defaults.
  EXPECT_EQ(loadConfig(dir.c_str()), defaultConfig());
}

TEST(ShimConfig, EnvironmentOverridesOnlyWhenNotEmpty) {
  ::setenv("PB_SHIM_REAL_DIR", "/opt/real", 1);
  ::setenv("PB_SHIM_AUDIT_LOG", "", 1);
  ::unsetenv("PB_SHIM_CONFIG");
  // A variable set to "" counts the same as an unset one, so the log and config paths are the
  // built-in ones. The environment belongs to the whole process, so the two variables set here are
  // removed before any check runs.
  const Settings settings = settingsFromEnvironment();
  ::unsetenv("PB_SHIM_REAL_DIR");
  ::unsetenv("PB_SHIM_AUDIT_LOG");
  EXPECT_EQ(settings.realDir, "/opt/real");
  EXPECT_EQ(settings.auditLog, "/data/pb-audit.log");
  EXPECT_EQ(settings.configPath, "/usr/lib/pb-shim/config.json");
}

}  // namespace
}  // namespace pb::shim
