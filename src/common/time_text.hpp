// SPDX-License-Identifier: Apache-2.0
#pragma once
// Time stamps as the system writes and reads them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pb::timetext {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint now();

// "2026-12-14T04:25:54Z": audit, report and manifest stamps.
std::string utcSeconds(TimePoint t);

// "2026-12-14T12:25:54.1234+08:00": record times in the router's local zone,
// fraction trimmed of trailing zeros and left out when the second is whole;
// "Z" stands for a zero offset.
std::string localNano(TimePoint t);

// "2026-12-14 12:25:54" in local time.
std::string localDateTime(TimePoint t);

// An instant as seconds since 1970 and nanoseconds, wide enough for any
// year from 1 to 9999 (the zero time of claims included).
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;  // 0..999 999 999
};

// Reads any RFC 3339 text ("Z" or an offset, fraction optional, digits past
// the ninth ignored); nothing for a malformed text or an impossible date.
std::optional<Instant> parseRfc3339Instant(std::string_view text);

// The same as a time point; nothing outside the years a nanosecond count
// can hold (1678..2261).
std::optional<TimePoint> parseRfc3339(std::string_view text);

}  // namespace pb::timetext
