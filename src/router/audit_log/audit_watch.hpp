// SPDX-License-Identifier: Apache-2.0
#pragma once
// The router's memory of the app's audit log between two of its reads. The
// log is the app's to write, so it can shrink it, delete it or swap in a
// clean copy; each read compares the file with what the previous read saw
// (identity, size, digest of the part already seen) and keeps a note of
// every such change in the app's trace directory, out of the app's reach.
// Rotation by the shim (the old file moved to .old) is not a change.

#include <optional>
#include <string>
#include <vector>

#include "common/time_text.hpp"

namespace pb {

inline constexpr const char* kAuditWatchName = "audit-watch.json";

// One look at the log as the router saw it.
struct AuditLogSighting {
  bool present = false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  unsigned long long size = 0;
  std::string digest;  // SHA-256 of the first `size` bytes, at most the first 4 MiB
  std::string seenAt;
};

struct AuditWatchState {
  AuditLogSighting last;
  std::string clearedAt;           // the operator cleared the log then
  std::vector<std::string> notes;  // every change found, oldest first
};

// The note for the change from `before` to `now`, or nullopt when the log
// only grew or was rotated. `nowPrefix` and `oldPrefix` are the digests of
// the first before.size bytes of the current file and of .old (`oldGeneration`).
std::optional<std::string> auditLogChange(const AuditLogSighting& before,
                                          const AuditLogSighting& now, const std::string& nowPrefix,
                                          const AuditLogSighting& oldGeneration,
                                          const std::string& oldPrefix);

// Compares the log below `dataDir` with the previous sighting kept in
// `traceDir`, records any change and the new sighting; returns the state.
AuditWatchState watchAuditLog(const std::string& dataDir, const std::string& traceDir,
                              timetext::TimePoint now);

// After the operator cleared the log: the empty log is the new baseline.
void noteAuditLogCleared(const std::string& dataDir, const std::string& traceDir,
                         timetext::TimePoint now);

}  // namespace pb
