// SPDX-License-Identifier: Apache-2.0
#include "common/time_text.hpp"

#include <fmt/format.h>

#include <ctime>

namespace pb::timetext {

namespace {

// Turns nanosecond time points into text and RFC 3339 text back into instants. On the way out,
// breakDown splits a time point into calendar fields, zone offset and nanoseconds, which
// dateAndTime and zone format. On the way in, parseRfc3339Instant checks the fields by position
// and daysFromCivil turns the date into a day count; parseRfc3339 then narrows the result to the
// range of a TimePoint.
struct Broken {
  std::tm tm{};
  long offsetSeconds = 0;
  long nanos = 0;
};

Broken breakDown(TimePoint t, bool local) {
  // Flooring rather than truncating keeps nanos at 0 to 999999999 before 1970 too: 0.25 s before
  // the epoch becomes second -1 plus 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  Broken b;
  b.nanos = static_cast<long>((t - secs).count());
  const std::time_t tt = Clock::to_time_t(Clock::time_point(secs));
  if (local) {
    localtime_r(&tt, &b.tm);
    b.offsetSeconds = b.tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &b.tm);
  }
  return b;
}

std::string dateAndTime(const std::tm& tm, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string zone(long offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const long abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs % 3600) / 60);
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for year 1 on).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end and needs no special case.
  // 1970-01-01 becomes year 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4
  // * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

TimePoint now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

std::string utcSeconds(TimePoint t) { return dateAndTime(breakDown(t, false).tm, 'T') + "Z"; }

std::string localNano(TimePoint t) {
  const Broken b = breakDown(t, true);
  std::string text = dateAndTime(b.tm, 'T');
  if (b.nanos != 0) {
    std::string fraction = fmt::format("{:09}", b.nanos);
    // Some digit is not zero here, so the search finds one: 123400000 ns becomes "1234".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + zone(b.offsetSeconds);
}

std::string localDateTime(TimePoint t) { return dateAndTime(breakDown(t, true).tm, ' '); }

std::optional<Instant> parseRfc3339Instant(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The minimum of 20 characters means s[19], the first one after the seconds, can be read below
  // without a further test.
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // Integer division brings scale to 0 after the ninth digit, so further digits are consumed but
    // add nothing; ".5" gives 500000000.
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // A positive offset means local time is ahead of UTC, so it is subtracted at the end:
    // 12:00+08:00 is 04:00 UTC.
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Instant{days * 86400 + hour * 3600LL + minute * 60LL + second - offset, nanos};
}

std::optional<TimePoint> parseRfc3339(std::string_view s) {
  const auto instant = parseRfc3339Instant(s);
  // In nanoseconds this bound is 9.0e18, under the int64_t limit of about 9.22e18, so neither the
  // conversion nor adding the fraction overflows.
  if (!instant || instant->seconds < -9'000'000'000LL || instant->seconds > 9'000'000'000LL) {
    return std::nullopt;
  }
  return TimePoint(std::chrono::seconds(instant->seconds)) +
         std::chrono::nanoseconds(instant->nanos);
}

}  // namespace pb::timetext
