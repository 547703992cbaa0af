// SPDX-License-Identifier: Apache-2.0
#include "common/json_wire.hpp"

#include <gtest/gtest.h>

namespace pb::json {
namespace {

// Checks how JSON is written and read back. Writing covers escaping inside strings, key order,
// indentation and null for an empty list. Reading comes in two forms over the same parsed
// document: the tolerant one skips a value that does not fit, and the strict one returns an error
// naming the JSON type, the field and the wanted type. In both, a variable whose field does not
// fit keeps its earlier value, so the tests start from recognisable values.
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
  // Both objects get "b" first, so only the container type explains the different order.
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
  // The key "ID" is found as "id", the text after the closing brace is ignored, and 1001.0 is
  // accepted for an int.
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

TEST(JsonWire, StrictReadsRefuseAWrongTypeAndKeepTheValue) {
  // The value of "big" is one above the largest signed 64-bit integer and "max" is exactly that
  // integer, so the pair pins the boundary.
  const auto doc = parse(R"({
    "Name": "x", "none": null, "flag": "yes", "n": 3.0, "big": 9223372036854775808,
    "max": 9223372036854775807, "list": ["a", 1], "notList": "a"})");
  ASSERT_TRUE(doc);
  std::string text = "kept";
  ASSERT_TRUE(readStrict(*doc, "name", text));
  EXPECT_EQ(text, "x");
  // Null and a missing field both count as success and leave the text as "x".
  ASSERT_TRUE(readStrict(*doc, "none", text));
  ASSERT_TRUE(readStrict(*doc, "missing", text));
  EXPECT_EQ(text, "x");

  bool flag = true;
  EXPECT_EQ(readStrict(*doc, "flag", flag).error().message(),
            "cannot unmarshal string into field flag of type bool");
  EXPECT_TRUE(flag);

  long long number = 7;
  for (const char* key : {"n", "big", "flag"}) {
    EXPECT_FALSE(readStrict(*doc, key, number)) << key;
    EXPECT_EQ(number, 7) << key;
  }
  EXPECT_EQ(readStrict(*doc, "n", number).error().message(),
            "cannot unmarshal number into field n of type int");
  ASSERT_TRUE(readStrict(*doc, "max", number));
  EXPECT_EQ(number, 9223372036854775807LL);

  std::vector<std::string> list = {"kept"};
  // The first element fits and the second does not, yet the list still holds just "kept": a partly
  // read list is not stored.
  EXPECT_EQ(readStrict(*doc, "list", list).error().message(),
            "cannot unmarshal number into field list of type string");
  EXPECT_EQ(readStrict(*doc, "notList", list).error().message(),
            "cannot unmarshal string into field notList of type []string");
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace pb::json
