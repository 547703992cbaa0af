// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a review found, as the machine-readable verdict (JSON) and as JUnit
// XML for CI systems. The findings come from the app's audit report: every
// way the exec trace and the audit log disagree (a bypass of the command
// shim, a forged record, a tampered log), every flagged network
// destination, and from the review itself: an install or start that failed,
// an app that stopped while it was watched.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pb::cli {

struct Flag {
  std::string kind;  // "install", "start", "stopped", "bypass", "forgery", "audit-log", "network"
  std::string text;
};

// The network flags of a report; a report without the member has none.
std::vector<std::string> networkFlags(const nlohmann::ordered_json& report);

// Every finding of the report. Disagreements caused by the review's own
// terminal script are the operator's and are left out.
std::vector<Flag> reportFlags(const nlohmann::ordered_json& report);

struct Verdict {
  std::string package;
  std::string app;
  int level = -1;  // -1: the router's default
  int seconds = 0;
  std::string startedAt;
  std::string finishedAt;
  std::string cutShort;  // empty, or why the review ended before its time
  std::vector<Flag> flags;
  std::vector<std::string> errors;  // why the review could not run
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, double>> timings;  // phase → seconds
  std::vector<std::string> files;                       // what the bundle holds

  // 0 nothing flagged, 1 flagged, 2 the review could not run.
  int exitStatus() const;
  std::string outcome() const;  // "passed", "flagged", "error"
};

nlohmann::ordered_json verdictJson(const Verdict& verdict);
std::string verdictJUnit(const Verdict& verdict);

}  // namespace pb::cli
