// SPDX-License-Identifier: Apache-2.0
#pragma once
// The reviewer's verdict on an app's audit log: at which levels it was seen
// to start, which level its full function needs, and why. Computed on demand
// for every report; nothing is stored.

#include <optional>
#include <string>
#include <vector>

#include "common/json_wire.hpp"
#include "router/apps/installed_app.hpp"
#include "router/audit_log/audit_log.hpp"

namespace pb {

// The device always runs at the highest level; start records made before
// they carried a level are judged against it.
inline constexpr int kDeviceLevel = 2;

struct LevelAssessment {
  std::vector<long long> TestedLevels;  // ascending; written as null when empty
  long long LatestTestedLevel = 0;
  long long MinimumStartLevel = -1;
  int MinimumFullLevel = -1;
  std::string Status = "UNKNOWN";
  std::string Confidence = "low";
  bool RequiresRetest = true;
  std::vector<std::string> Reasons;
  int ObservedBlocked = 0;
  int ObservedFaked = 0;
  std::vector<std::string> ObservedHostSignals;  // byte order; left out when empty
};

// `records` in log order, oldest first. Uses the app's final permissions
// and state; cannot fail.
LevelAssessment assessAuditLevel(const InstalledApp& app, const std::vector<AuditRec>& records);

json::Ordered toJson(const LevelAssessment& assessment);

}  // namespace pb
