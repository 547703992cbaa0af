#include "common/host_claim.hpp"

#include <fmt/format.h>

#include <ctime>

#include "common/json_wire.hpp"
#include "common/manifest.hpp"

namespace pb {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (valid for year 1 on).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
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

ClaimTime ClaimTime::from(timetext::TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  ClaimTime c;
  c.seconds = ns / 1000000000;
  c.nanos = static_cast<int32_t>(ns % 1000000000);
  if (c.nanos < 0) {
    c.nanos += 1000000000;
    c.seconds -= 1;
  }
  return c;
}

ClaimTime ClaimTime::now() { return from(timetext::now()); }

ClaimTime ClaimTime::plus(int64_t nanoseconds) const {
  ClaimTime c = *this;
  c.seconds += nanoseconds / 1000000000;
  int64_t n = c.nanos + nanoseconds % 1000000000;
  if (n >= 1000000000) {
    n -= 1000000000;
    c.seconds += 1;
  } else if (n < 0) {
    n += 1000000000;
    c.seconds -= 1;
  }
  c.nanos = static_cast<int32_t>(n);
  return c;
}

std::string ClaimTime::text() const {
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

Result<ClaimTime> ClaimTime::parse(std::string_view s) {
  int year, month, day, hour, minute, second;
  const auto bad = [&] {
    return failf("cannot parse {} as RFC 3339 time", json::Ordered(std::string(s)).dump());
  };
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  ClaimTime t;
  t.seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600LL + minute * 60LL + second - offset;
  t.nanos = static_cast<int32_t>(nanos);
  return t;
}

std::string serializeHostClaim(const HostClaim& claim) {
  json::Ordered out = json::Ordered::object();
  out["schema"] = claim.schema;
  out["type"] = claim.type;
  out["app_id"] = claim.appID;
  out["gwid"] = claim.gwid;
  out["permissions"] = json::listOrNull(claim.permissions);
  out["issued_at"] = claim.issuedAt.text();
  out["expires_at"] = claim.expiresAt.text();
  out["signed_by"] = claim.signedBy;
  return json::indented(out);
}

Result<HostClaim> parseHostClaim(std::string_view bytes) {
  json::Map root;
  try {
    root = json::Map::parse(bytes);
  } catch (const std::exception& e) {
    return fail(jsonErrorText(e));
  }
  HostClaim claim;
  // Defaults of a decoded record are the empty values, not the issuing ones.
  claim.schema = 0;
  claim.type.clear();
  claim.signedBy.clear();
  if (root.is_null()) return claim;
  if (!root.is_object()) return fail("host claim is not a JSON object");

  const auto wrongType = [](std::string_view key, std::string_view want) {
    return failf("cannot unmarshal into field {} of type {}", key, want);
  };
  if (const auto* v = json::findKey(root, "schema"); v && !v->is_null()) {
    if (!v->is_number_integer()) return wrongType("schema", "int");
    claim.schema = v->get<long long>();
  }
  const std::pair<std::string_view, std::string*> strings[] = {{"type", &claim.type},
                                                               {"app_id", &claim.appID},
                                                               {"gwid", &claim.gwid},
                                                               {"signed_by", &claim.signedBy}};
  for (const auto& [key, target] : strings) {
    if (const auto* v = json::findKey(root, key); v && !v->is_null()) {
      if (!v->is_string()) return wrongType(key, "string");
      *target = v->get<std::string>();
    }
  }
  if (const auto* v = json::findKey(root, "permissions"); v && !v->is_null()) {
    if (!v->is_array()) return wrongType("permissions", "[]string");
    for (const auto& item : *v) {
      if (!item.is_string()) return wrongType("permissions", "string");
      claim.permissions.push_back(item.get<std::string>());
    }
  }
  const std::pair<std::string_view, ClaimTime*> times[] = {{"issued_at", &claim.issuedAt},
                                                           {"expires_at", &claim.expiresAt}};
  for (const auto& [key, target] : times) {
    if (const auto* v = json::findKey(root, key); v && !v->is_null()) {
      if (!v->is_string()) return wrongType(key, "time");
      auto t = ClaimTime::parse(v->get<std::string>());
      if (!t) return std::unexpected(t.error());
      *target = *t;
    }
  }
  return claim;
}

std::string displayID(std::string_view id) {
  if (id.empty()) return "(unknown)";
  if (id.size() > 12)
    return std::string(id.substr(0, 8)) + "…" + std::string(id.substr(id.size() - 4));
  return std::string(id);
}

}  // namespace pb
