// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "router/http/envelope.hpp"
#include "router/http/log_writer.hpp"

namespace pb::http {
namespace {

// Pins the exact text of the JSON envelope, with its escapes and key order, then the answers and
// log entries written around it. Clients compare or embed these bytes, so any change of order or
// escaping shows up here.
TEST(HttpEnvelope, ExactBytes) {
  EXPECT_EQ(envelopeText(0, "ok"), R"({"code":0,"msg":"ok"})");
  // An explicit null is written out as data, while leaving the argument out drops the key.
  EXPECT_EQ(envelopeText(0, "ok", json::Ordered(nullptr)), R"({"code":0,"data":null,"msg":"ok"})");
  EXPECT_EQ(envelopeText(3, "bad <tag> & more"),
            R"({"code":3,"msg":"bad \u003ctag\u003e \u0026 more"})");

  json::Ordered record;
  record["zeta"] = 1;
  record["alpha"] = "<b>";
  // This type keeps the order of insertion; the map below sorts its keys at every level.
  EXPECT_EQ(envelopeText(0, "ok", record),
            R"({"code":0,"data":{"zeta":1,"alpha":"\u003cb\u003e"},"msg":"ok"})");

  json::Map map;
  map["zeta"] = 1;
  map["alpha"] = json::Map{{"y", 1}, {"b", 2}};
  EXPECT_EQ(envelopeText(0, "ok", map),
            R"({"code":0,"data":{"alpha":{"b":2,"y":1},"zeta":1},"msg":"ok"})");
}

TEST(HttpEnvelope, WriteJsonHeadersAndStatus) {
  RecordingResponseWriter w;
  writeJSON(w, 5, "install failed");
  // The failure is told by the code in the body, not by the HTTP status.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"code":5,"msg":"install failed"})");

  RecordingResponseWriter m;
  writeMethodNotAllowed(m);
  EXPECT_EQ(m.status, 405);
  EXPECT_EQ(m.body, "");
}

TEST(HttpLogWriter, OneTrimmedEntryPerChunk) {
  const LogWriter writer("app:demo");
  ::testing::internal::CaptureStderr();
  // The count covers all 21 bytes, trimmed blanks and newlines included, so the caller does not
  // take it for a short write.
  EXPECT_EQ(writer.write("  line one\nline two\n\n"), 21u);
  EXPECT_EQ(writer.write(""), 0u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(": [app:demo] line one\nline two\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": [app:demo] \n"), std::string::npos) << log;
}

}  // namespace
}  // namespace pb::http
