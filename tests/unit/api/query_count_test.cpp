// SPDX-License-Identifier: Apache-2.0
#include "router/api/query_count.hpp"

#include <gtest/gtest.h>

namespace pb::api {
namespace {

// Runs a table of texts through queryCount with fallback 200 and maximum 2000. One leading plus is
// accepted, while zero, negatives, blanks, fractions, trailing letters and 2001 upwards all give
// the fallback, not a clamped value.
TEST(QueryCount, WholeNumbersInRangeElseTheFallback) {
  struct Case {
    const char* text;
    size_t want;
  };
  const Case cases[] = {
      {"1", 1},
      {"+20", 20},
      {"2000", 2000},
      {"", 200},
      {"+", 200},
      {"0", 200},
      {"-5", 200},
      {"+-5", 200},
      {"2001", 200},
      {"12a", 200},
      {" 12", 200},
      {"1.5", 200},
      {"99999999999999999999999", 200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(queryCount(c.text, 200, 2000), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace pb::api
