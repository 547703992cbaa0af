// SPDX-License-Identifier: Apache-2.0
#include "common/host_claim.hpp"

#include <fmt/format.h>

#include <ctime>

#include "common/json_wire.hpp"
#include "common/manifest.hpp"

namespace pb {

// Keeps claim times as seconds and nanoseconds, and turns a host claim into JSON and back.
// Serializing writes both times through ClaimTime::text, and parsing reads them back through
// ClaimTime::parse. from and plus keep nanos within 0 to 999999999 by borrowing from seconds, even
// before 1970; the member-by-member comparison needs this to order times correctly.
ClaimTime ClaimTime::from(timetext::TimePoint t) {
  const auto ns = t.time_since_epoch().count();
  ClaimTime c;
  c.seconds = ns / 1000000000;
  c.nanos = static_cast<int32_t>(ns % 1000000000);
  // Division truncates toward zero, so one nanosecond before 1970 arrives as 0 and -1; the borrow
  // makes it -1 and 999999999.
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
  // Both terms are smaller than a second in size, so a single carry or borrow is enough: nanos
  // 200000000 plus -500000000 gives -300000000, stored as 700000000 with one second less.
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
    // nanos is not zero here, so a digit other than 0 is found: 500000000 leaves "5", and 1000
    // leaves "000001", whose leading zeros carry the value.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  return out + "Z";
}

Result<ClaimTime> ClaimTime::parse(std::string_view s) {
  const auto instant = timetext::parseRfc3339Instant(s);
  if (!instant) {
    return failf("cannot parse {} as RFC 3339 time", json::Ordered(std::string(s)).dump());
  }
  ClaimTime t;
  t.seconds = instant->seconds;
  t.nanos = instant->nanos;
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
  // A document that is just null gives the emptied claim, with both times at their zero value, not
  // an error.
  if (root.is_null()) return claim;
  if (!root.is_object()) return fail("host claim is not a JSON object");

  // The braced list runs each read before the loop starts, so the error returned is the first in
  // list order: a bad schema is reported ahead of a bad gwid.
  for (auto read :
       {json::readStrict(root, "schema", claim.schema), json::readStrict(root, "type", claim.type),
        json::readStrict(root, "app_id", claim.appID), json::readStrict(root, "gwid", claim.gwid),
        json::readStrict(root, "signed_by", claim.signedBy),
        json::readStrict(root, "permissions", claim.permissions)}) {
    if (!read) return std::unexpected(read.error());
  }
  const std::pair<std::string_view, ClaimTime*> times[] = {{"issued_at", &claim.issuedAt},
                                                           {"expires_at", &claim.expiresAt}};
  for (const auto& [key, target] : times) {
    // A missing or null key leaves the zero time in place, which for expires_at means the claim
    // never expires.
    if (const auto* v = json::findKey(root, key); v && !v->is_null()) {
      if (!v->is_string()) return std::unexpected(json::typeError(*v, key, "time"));
      auto t = ClaimTime::parse(v->get<std::string>());
      if (!t) return std::unexpected(t.error());
      *target = *t;
    }
  }
  return claim;
}

std::string displayID(std::string_view id) {
  if (id.empty()) return "(unknown)";
  // Lengths count bytes: the 13 bytes "abcdefghijklm" become "abcdefgh…jklm".
  if (id.size() > 12)
    return std::string(id.substr(0, 8)) + "…" + std::string(id.substr(id.size() - 4));
  return std::string(id);
}

}  // namespace pb
