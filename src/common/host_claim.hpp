// SPDX-License-Identifier: Apache-2.0
#pragma once
// The host claim: a signed grant of host-tier permissions to one app on one
// device. Its times reach back to year 1 (the zero time means "no expiry"),
// beyond what a nanosecond time point can hold, so they are kept as seconds
// and nanoseconds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time_text.hpp"

namespace pb {

struct ClaimTime {
  // Seconds since 1970 of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroSeconds = -62135596800LL;

  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;

  static ClaimTime from(timetext::TimePoint t);
  static ClaimTime now();
  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // Adds a duration; the caller keeps it within a few centuries.
  ClaimTime plus(int64_t nanoseconds) const;
  auto operator<=>(const ClaimTime&) const = default;

  // RFC 3339 in UTC, "Z", fraction of up to nine digits without trailing zeros.
  std::string text() const;
  // Any RFC 3339 text, converted to UTC.
  static Result<ClaimTime> parse(std::string_view text);
};

struct HostClaim {
  long long schema = 1;
  std::string type = "host-claim";
  std::string appID;  // "app_id"
  std::string gwid;
  std::vector<std::string> permissions;  // written as null when empty
  ClaimTime issuedAt;
  ClaimTime expiresAt;  // zero: never expires
  std::string signedBy = "pb-host";
};

// Two-space indentation, keys in record order, no final newline.
std::string serializeHostClaim(const HostClaim& claim);

// Keys match without regard to letter case; unknown keys are ignored.
Result<HostClaim> parseHostClaim(std::string_view bytes);

// An identifier as messages show it: "(unknown)" when empty, the first 8
// characters, "…" and the last 4 when longer than 12, else unchanged.
std::string displayID(std::string_view id);

}  // namespace pb
