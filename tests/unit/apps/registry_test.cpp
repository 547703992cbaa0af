// SPDX-License-Identifier: Apache-2.0
#include "router/apps/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

// Checks the Registry through its two files, uid-map.json for user ids and index.json for app
// records, in a fresh temporary directory per test. A test either plants a file and calls load(),
// or changes one Registry and looks at the file or loads it into a second one.
class RegistryTest : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  // The file must exist, as the result is dereferenced unchecked.
  std::string read(const std::string& name) { return *fs::readFile(dir_ / name); }

  pbtest::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order and this one reads
  // tmp_.path().
  const std::filesystem::path dir_{tmp_.path()};
};

TEST_F(RegistryTest, UserIdsAreLowestFreeFrom1001AndStable) {
  Registry registry(dir_);
  EXPECT_EQ(registry.assignUID("a"), 1001);
  EXPECT_EQ(registry.assignUID("b"), 1002);
  EXPECT_EQ(registry.assignUID("a"), 1001);
  registry.releaseUID("a");
  // Releasing "a" frees 1001, which goes to the next new app, while "b" keeps 1002.
  EXPECT_EQ(registry.assignUID("c"), 1001);
  EXPECT_EQ(registry.assignUID("b"), 1002);
  // No save is called here: assigning and releasing write the map themselves.
  EXPECT_EQ(read("uid-map.json"), "{\n  \"b\": 1002,\n  \"c\": 1001\n}");
}

TEST_F(RegistryTest, GapsInTheUidMapAreFilledFirst) {
  write("uid-map.json", R"({"a": 1001, "b": 1003})");
  Registry registry(dir_);
  registry.load();
  // With 1001 and 1003 taken, the gap at 1002 goes first, then 1004.
  EXPECT_EQ(registry.assignUID("new"), 1002);
  EXPECT_EQ(registry.assignUID("newer"), 1004);
}

TEST_F(RegistryTest, AUidStillInUseIsPassedOver) {
  // 1001 was released, but something of its former app still runs.
  Registry registry(dir_, [](int uid) { return uid == 1001 || uid == 1003; });
  EXPECT_EQ(registry.assignUID("a"), 1002);
  // 1002 now belongs to "a" and the callback reports 1003 as busy, so the search moves on to 1004.
  EXPECT_EQ(registry.assignUID("b"), 1004);
}

TEST_F(RegistryTest, ListTextIsKeptUntilTheIndexChanges) {
  Registry registry(dir_);
  InstalledApp app;
  app.ID = "a";
  app.State = "stopped";
  registry.put(app);
  const auto first = registry.indexText();
  EXPECT_EQ(registry.indexText(), first);  // the same text, not serialised again
  EXPECT_NE(first->find(R"("state":"stopped")"), std::string::npos);

  registry.update("a", [](InstalledApp& record) { record.State = "running"; });
  const auto updated = registry.indexText();
  EXPECT_NE(updated->find(R"("state":"running")"), std::string::npos);
  // The callback edits the index directly, so the kept text has to be dropped after locked() as
  // well as after put, update and remove.
  registry.locked([](auto& index, auto&) { index.at("a").State = "failed"; });
  EXPECT_NE(registry.indexText()->find(R"("state":"failed")"), std::string::npos);
  registry.remove("a");
  EXPECT_EQ(*registry.indexText(), "{}");
  // A text handed out earlier stays whole for the answer that holds it.
  EXPECT_NE(updated->find(R"("state":"running")"), std::string::npos);
}

TEST_F(RegistryTest, DamagedIndexGivesEmptyRegistry) {
  // One text is valid JSON but null, one is malformed and one is an array; none may make load()
  // throw or leave records behind.
  for (const char* text : {"null", "{oops", "[1,2]"}) {
    write("index.json", text);
    Registry registry(dir_);
    registry.load();
    EXPECT_TRUE(registry.ids().empty()) << text;
    registry.saveIndex();
    EXPECT_EQ(read("index.json"), "{}");
  }
}

TEST_F(RegistryTest, RecordOmitsEmptyFieldsAndKeepsFieldOrder) {
  InstalledApp app;
  app.ID = "demo";
  app.Name = "Demo <1>";
  app.Version = "1.0";
  app.Enabled = true;
  app.State = kStateInstalled;
  app.UID = 1001;
  app.HostNum = 11;
  app.IP = "10.0.0.11";
  app.ManifestSignatureStatus = "unsigned";
  app.InstalledAt = timetext::parseRfc3339("2026-01-02T03:04:05Z");
  const std::string text = json::compact(toJson(app));
  // Port is 0 and so has no key between state and uid, yet final_permissions is written as null
  // and runtime_mode as 0.
  EXPECT_EQ(text.substr(text.find("\"enabled\"")),
            R"("enabled":true,"state":"installed","uid":1001,"host_num":11,"ip":"10.0.0.11",)"
            R"("final_permissions":null,"manifest_signature_status":"unsigned",)"
            R"("has_host_claim":false,"runtime_mode":0})");
  EXPECT_NE(text.find(R"("name":"Demo \u003c1\u003e")"), std::string::npos);
  // No architecture was set on the record, so this is the default.
  EXPECT_EQ(app.PrimaryArch(), "amd64");

  Registry registry(dir_);
  registry.put(app);
  Registry reloaded(dir_);
  // Finding the app here needs put() to have written index.json already.
  reloaded.load();
  const auto back = reloaded.find("demo");
  ASSERT_TRUE(back);
  EXPECT_EQ(json::compact(toJson(*back)), json::compact(toJson(app)));

  // The page port follows the app's own port; records written before it was
  // kept (above) load with none.
  EXPECT_EQ(back->PagePort, 0);
  app.Port = 8080;
  app.PagePort = 7603;
  EXPECT_NE(json::compact(toJson(app)).find(R"("state":"installed","port":8080,"page_port":7603,)"),
            std::string::npos);
  registry.put(app);
  // A second load() on the same object takes up the changed record.
  reloaded.load();
  EXPECT_EQ(reloaded.find("demo")->PagePort, 7603);
}

TEST_F(RegistryTest, WrongTypedFieldKeepsTheOthers) {
  write("index.json", R"({"x": {"id": "x", "uid": "1001", "host_num": 12, "state": 3}})");
  Registry registry(dir_);
  registry.load();
  const auto app = registry.find("x");
  ASSERT_TRUE(app);
  // The uid is a string and the state a number, so both fall back to their empty values, while
  // host_num after them is still read.
  EXPECT_EQ(app->UID, 0);
  EXPECT_EQ(app->HostNum, 12);
  EXPECT_EQ(app->State, "");
  // Reads host numbers straight from the file without a Registry; a missing file gives an empty
  // list.
  EXPECT_EQ(loadExistingHosts((dir_ / "index.json").string()), std::vector<int>{12});
  EXPECT_TRUE(loadExistingHosts((dir_ / "missing.json").string()).empty());
}

}  // namespace
}  // namespace pb
