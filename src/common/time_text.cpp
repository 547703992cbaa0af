#include "common/time_text.hpp"

#include <ctime>

#include <fmt/format.h>

namespace pb::timetext {

namespace {

struct Broken {
  std::tm tm{};
  long offsetSeconds = 0;
  long nanos = 0;
};

Broken breakDown(TimePoint t, bool local) {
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
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + zone(b.offsetSeconds);
}

std::string localDateTime(TimePoint t) { return dateAndTime(breakDown(t, true).tm, ' '); }

std::optional<TimePoint> parseRfc3339(std::string_view s) {
  std::tm tm{};
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    long scale = 100000000;
    const size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t utc = timegm(&tm) - offset;
  // Outside what a nanosecond count can hold (years 1678..2261) there is no
  // time point to give back, e.g. for the zero instant 0001-01-01.
  if (utc < -9'000'000'000LL || utc > 9'000'000'000LL) return std::nullopt;
  return TimePoint(std::chrono::seconds(utc)) + std::chrono::nanoseconds(nanos);
}

}  // namespace pb::timetext
