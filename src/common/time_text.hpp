#pragma once
// Time stamps as the system writes and reads them.

#include <chrono>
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

// Reads any RFC 3339 text (with "Z" or an offset, fraction optional).
std::optional<TimePoint> parseRfc3339(std::string_view text);

}  // namespace pb::timetext
