// SPDX-License-Identifier: Apache-2.0
#include "common/time_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pb::timetext {
namespace {

// Checks parsing of RFC 3339 timestamps into seconds and nanoseconds since 1970, and into a time
// point with a narrower range. A case without a wanted value means the text must be refused. The
// table mixes valid forms with impossible dates and near misses in syntax.
struct ParseCase {
  std::string text;
  std::optional<Instant> want;
};

TEST(ParseRfc3339, ReadsEveryFormAndRefusesImpossibleDates) {
  // Offsets are subtracted to reach UTC: 11:04:05+08:00 is 03:04:05Z, and 23:59:59-00:30 is
  // 00:29:59 the next day, or 1799 seconds. A tenth fraction digit is dropped, not rounded.
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", Instant{0, 0}},
      {"2026-01-02T11:04:05+08:00", Instant{1767323045, 0}},
      {"2026-01-02T03:04:05.12z", Instant{1767323045, 120000000}},
      {"2026-01-02T03:04:05.1234567891Z", Instant{1767323045, 123456789}},
      {"1969-12-31T23:59:59-00:30", Instant{1799, 0}},
      {"0001-01-01T00:00:00Z", Instant{-62135596800, 0}},
      {"2024-02-29T00:00:00Z", Instant{1709164800, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05+8:00", std::nullopt},
      {"2026-01-02T03:04:05Z trailing", std::nullopt},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseRfc3339Instant(c.text);
    // This must stop the test on a mismatch, because the wanted value is dereferenced below
    // whenever parsing succeeded.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->seconds, c.want->seconds) << c.text;
      EXPECT_EQ(got->nanos, c.want->nanos) << c.text;
    }
  }
}

TEST(ParseRfc3339, TimePointsStopWhereNanosecondCountsEnd) {
  // Year 1 is about -6.2e19 nanoseconds from 1970, beyond a signed 64-bit count, so this parser
  // refuses what the seconds-based one accepts.
  EXPECT_FALSE(parseRfc3339("0001-01-01T00:00:00Z"));
  const auto t = parseRfc3339("2026-12-14T04:25:54.5Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(utcSeconds(*t), "2026-12-14T04:25:54Z");
}

}  // namespace
}  // namespace pb::timetext
