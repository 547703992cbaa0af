// SPDX-License-Identifier: Apache-2.0
#include "common/network_trace_record.hpp"

#include <gtest/gtest.h>

namespace pb {
namespace {

// Encodes trace records to single JSON lines and parses them back, for a lookup, a connection and
// a count of entries not recorded. Equality after the round trip shows that the fields set here
// survive, and one exact string pins the field names and their order. Further tests feed lines
// that must be refused and check which text stands for a record's destination.
TEST(NetworkTraceRecord, EachKindRoundTripsInItsOwnShape) {
  const NetworkTraceRecord query{.time = "2027-01-04T20:00:00Z",
                                 .kind = std::string(kNetKindQuery),
                                 .name = "example.test",
                                 .queryType = "A",
                                 .answers = {"203.0.113.10"},
                                 .answered = true};
  // No kind is set here, so this record relies on the struct's default kind. It also has no name,
  // the case that is written as null.
  const NetworkTraceRecord connection{.time = "2027-01-04T20:00:01Z",
                                      .protocol = "tcp",
                                      .address = "203.0.113.10",
                                      .port = 80,
                                      .end = "2027-01-04T20:00:02Z",
                                      .bytesOut = 120,
                                      .bytesIn = 5300,
                                      .packetsOut = 5,
                                      .packetsIn = 6,
                                      .toRouter = true,
                                      .folded = 40};
  const NetworkTraceRecord counted{
      .time = "2027-01-04T20:00:03Z", .kind = std::string(kNetKindNotRecorded), .notRecorded = 7};
  for (const auto& record : {query, connection, counted}) {
    // A refused line cannot equal the record, so this also fails when the parser rejects what the
    // encoder wrote. The encoded text is printed to show which record broke.
    EXPECT_EQ(parseNetworkTraceRecord(encodeNetworkTraceRecord(record)), record)
        << encodeNetworkTraceRecord(record);
  }
  // The query sets no source, so "app" in the output comes from the default. Fields that belong to
  // connections, such as the port and byte counts, are absent from this shape.
  EXPECT_EQ(encodeNetworkTraceRecord(query),
            R"({"time":"2027-01-04T20:00:00Z","kind":"dns","source":"app","name":"example.test",)"
            R"("type":"A","answers":["203.0.113.10"],"answered":true})");
  // A connection no lookup led to says so with null.
  EXPECT_NE(encodeNetworkTraceRecord({.time = "t", .address = "192.0.2.1"}).find(R"("name":null)"),
            std::string::npos);
}

TEST(NetworkTraceRecord, LinesThatAreNotRecordsAreRefused) {
  // Valid JSON is not enough: an array, a record without a time, an unknown kind and a time on its
  // own are refused as well.
  for (const char* line : {"", "not json", "[]", R"({"kind":"dns"})",
                           R"({"time":"t","kind":"exec"})", R"({"time":"t"})"}) {
    EXPECT_FALSE(parseNetworkTraceRecord(line)) << line;
  }
}

TEST(NetworkTraceRecord, DestinationIsTheNameElseTheAddress) {
  EXPECT_EQ(destinationOf({.name = "example.test", .address = "203.0.113.10"}), "example.test");
  EXPECT_EQ(destinationOf({.address = "203.0.113.10"}), "203.0.113.10");
}

}  // namespace
}  // namespace pb
