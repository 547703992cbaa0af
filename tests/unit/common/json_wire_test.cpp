#include "common/json_wire.hpp"

#include <gtest/gtest.h>

namespace pb::json {
namespace {

TEST(JsonWire, EscapesHtmlSensitiveCharactersInsideStrings) {
  Ordered record;
  record["msg"] = "<a href=\"x\">&\u2028\u2029</a>";
  EXPECT_EQ(compact(record),
            R"({"msg":"\u003ca href=\"x\"\u003e\u0026\u2028\u2029\u003c/a\u003e"})");
}

TEST(JsonWire, MapsSortKeysRecordsKeepFieldOrder) {
  Map map;
  map["b"] = 1;
  map["a"] = 2;
  Ordered record;
  record["b"] = 1;
  record["a"] = 2;
  EXPECT_EQ(compact(map), R"({"a":2,"b":1})");
  EXPECT_EQ(compact(record), R"({"b":1,"a":2})");
}

TEST(JsonWire, FilesUseTwoSpacesAndNoFinalNewline) {
  Map map;
  map["a"] = {{"x", 1}};
  EXPECT_EQ(indented(map), "{\n  \"a\": {\n    \"x\": 1\n  }\n}");
  EXPECT_EQ(indented(Map::object()), "{}");
}

TEST(JsonWire, NeverFilledListIsNull) {
  EXPECT_EQ(compact(listOrNull({})), "null");
  EXPECT_EQ(compact(listOrNull({"a"})), R"(["a"])");
}

TEST(JsonWire, TolerantReadsKeepFieldsThatFit) {
  const auto doc = parse(R"({"ID":"x","port":"nope","enabled":true,"uid":1001.0} trailing)");
  ASSERT_TRUE(doc);
  std::string id;
  int port = 7;
  bool enabled = false;
  int uid = 0;
  read(*doc, "id", id);
  read(*doc, "port", port);
  read(*doc, "enabled", enabled);
  read(*doc, "uid", uid);
  EXPECT_EQ(id, "x");
  EXPECT_EQ(port, 7);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(uid, 1001);
  EXPECT_FALSE(parse("{not json"));
}

}  // namespace
}  // namespace pb::json
