// SPDX-License-Identifier: Apache-2.0
#include "cli/verdict.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/html_context.hpp"

namespace pb::cli {

namespace {

using Json = nlohmann::ordered_json;

// Turns a report entry of unknown shape into one line. Strings pass unchanged, known object shapes
// are worded, and the rest is dumped as JSON so that no finding is lost.
std::string flagText(const Json& item) {
  if (item.is_string()) return item.get<std::string>();
  // A network flag: its kind, where to, and how often.
  if (item.is_object() && item.contains("kind") && item.contains("destination")) {
    // Recursion copes with a kind or destination that is not a plain string. Kind "tcp",
    // destination "host-a", count 3 and first "09:00" give "tcp: host-a (3 times, first at
    // 09:00)".
    std::string text = fmt::format("{}: {}", flagText(item["kind"]), flagText(item["destination"]));
    if (item.contains("count") && item["count"].is_number()) {
      text += fmt::format(" ({} times", item["count"].dump());
      if (item.contains("first") && item["first"].is_string()) {
        text += fmt::format(", first at {}", item["first"].get<std::string>());
      }
      text += ")";
    }
    return text;
  }
  if (item.is_object()) {
    for (const char* key : {"text", "reason", "message"}) {
      if (item.contains(key) && item[key].is_string()) return item[key].get<std::string>();
    }
  }
  return item.dump();
}

// Matches entries caused by commands typed in the debug terminal, as this review's own script
// does; reportFlags leaves them out so that they don't count against the app.
bool typedByOperator(const std::string& text) {
  return text.find("typed in the debug terminal (session ") != std::string::npos;
}

// The results must be kinds listed in kChecks. Text with neither prefix falls to "audit-log", so
// an unfamiliar divergence is still reported.
std::string divergenceKind(const std::string& text) {
  if (text.starts_with("bypass:")) return "bypass";
  if (text.starts_with("forged")) return "forgery";
  return "audit-log";
}

std::string xmlEscaped(std::string text) {
  // XML 1.0 has no form at all for most control characters.
  for (char& c : text) {
    // Without the cast, bytes of UTF-8 sequences could be negative where char is signed, and would
    // be blanked as control characters.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') c = ' ';
  }
  return htmlEsc(text);
}

// One test case per thing a reviewer checks; its failure lists the findings.
struct Check {
  std::string name;
  // A flag of any of these kinds fails the check.
  std::vector<std::string> kinds;
};

// The kinds must match the strings used where flags are made. A kind missing here would still make
// the outcome "flagged" but show up in no test case.
const std::vector<Check> kChecks = {
    {"install", {"install"}},     {"start", {"start", "stopped"}},
    {"command-shim", {"bypass"}}, {"audit-log", {"forgery", "audit-log"}},
    {"network", {"network"}},
};

}  // namespace

std::vector<std::string> networkFlags(const Json& report) {
  std::vector<std::string> flags;
  if (!report.is_object() || !report.contains("network")) return flags;
  const Json& network = report["network"];
  // Accepts both a bare array and an object holding it under "flags"; any other shape yields no
  // flags. Keys are tested first because operator[] on a const object must not be given a missing
  // one.
  const Json* list = network.is_array()                                 ? &network
                     : network.is_object() && network.contains("flags") ? &network["flags"]
                                                                        : nullptr;
  if (!list || !list->is_array()) return flags;
  for (const auto& item : *list) flags.push_back(flagText(item));
  return flags;
}

std::vector<Flag> reportFlags(const Json& report) {
  std::vector<Flag> flags;
  if (report.is_object() && report.contains("audit_divergence") &&
      report["audit_divergence"].is_array()) {
    for (const auto& item : report["audit_divergence"]) {
      const std::string text = flagText(item);
      // An exec whose program was gone before it could be read says nothing
      // against the app on its own: short-lived programs do that.
      if (typedByOperator(text) || text.starts_with("unconfirmed:")) continue;
      flags.push_back({divergenceKind(text), text});
    }
  }
  for (auto& text : networkFlags(report)) flags.push_back({"network", std::move(text)});
  return flags;
}

// Errors outrank flags: a review with both returns 2, since its findings may be incomplete. Notes
// and cutShort play no part.
int Verdict::exitStatus() const {
  if (!errors.empty()) return 2;
  return flags.empty() ? 0 : 1;
}

// Derived from exitStatus so that the word and the number cannot disagree.
std::string Verdict::outcome() const {
  switch (exitStatus()) {
    case 0:
      return "passed";
    case 1:
      return "flagged";
    default:
      return "error";
  }
}

// The ordered JSON type keeps the keys in the order they are set here. A negative level and an
// empty cutShort become null.
Json verdictJson(const Verdict& v) {
  Json doc;
  doc["outcome"] = v.outcome();
  doc["exit_status"] = v.exitStatus();
  doc["package"] = v.package;
  doc["app"] = v.app;
  doc["level"] = v.level < 0 ? Json(nullptr) : Json(v.level);
  doc["seconds"] = v.seconds;
  doc["started_at"] = v.startedAt;
  doc["finished_at"] = v.finishedAt;
  doc["cut_short"] = v.cutShort.empty() ? Json(nullptr) : Json(v.cutShort);
  // Created explicitly as an array so that a review without flags writes [] instead of null;
  // timings is made an object for the same reason.
  Json flags = Json::array();
  for (const auto& flag : v.flags) flags.push_back({{"kind", flag.kind}, {"text", flag.text}});
  doc["flags"] = std::move(flags);
  doc["errors"] = v.errors;
  doc["notes"] = v.notes;
  Json timings = Json::object();
  // Rounds to milliseconds: 12.34567 becomes 12.346.
  for (const auto& [phase, seconds] : v.timings) timings[phase] = std::round(seconds * 1000) / 1000;
  doc["timings"] = std::move(timings);
  doc["files"] = v.files;
  return doc;
}

std::string verdictJUnit(const Verdict& v) {
  const double total = std::accumulate(v.timings.begin(), v.timings.end(), 0.0,
                                       [](double sum, const auto& t) { return sum + t.second; });
  std::string cases;
  int failures = 0;
  for (const auto& check : kChecks) {
    std::vector<std::string> found;
    for (const auto& flag : v.flags) {
      if (std::find(check.kinds.begin(), check.kinds.end(), flag.kind) != check.kinds.end()) {
        found.push_back(flag.text);
      }
    }
    // Without an app id, as after a refused install, the cases are named after "package", for
    // example "package.install".
    const std::string name = fmt::format("{}.{}", v.app.empty() ? "package" : v.app, check.name);
    if (found.empty()) {
      cases += fmt::format("    <testcase classname=\"proofbed.review\" name=\"{}\"/>\n",
                           xmlEscaped(name));
      continue;
    }
    // Counts failed checks, not flags: three network flags make one failure, with the first as its
    // message and all three in its body.
    ++failures;
    cases += fmt::format(
        "    <testcase classname=\"proofbed.review\" name=\"{}\">\n"
        "      <failure message=\"{}\" type=\"{}\">{}</failure>\n    </testcase>\n",
        xmlEscaped(name), xmlEscaped(found.front()), xmlEscaped(check.name),
        xmlEscaped(fmt::format("{}", fmt::join(found, "\n"))));
  }
  // However many errors there are, they share one extra test case, so the suite reports five
  // tests, or six with errors.
  const int errors = v.errors.empty() ? 0 : 1;
  if (errors) {
    cases += fmt::format(
        "    <testcase classname=\"proofbed.review\" name=\"review\">\n"
        "      <error message=\"{}\" type=\"review\">{}</error>\n    </testcase>\n",
        xmlEscaped(v.errors.front()), xmlEscaped(fmt::format("{}", fmt::join(v.errors, "\n"))));
  }
  // cases goes in unescaped because it is markup whose variable parts were escaped when it was
  // built.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites>\n"
      "  <testsuite name=\"proofbed review {}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" "
      "time=\"{:.3f}\" timestamp=\"{}\">\n{}  </testsuite>\n</testsuites>\n",
      xmlEscaped(v.package), kChecks.size() + errors, failures, errors, total,
      xmlEscaped(v.startedAt), cases);
}

}  // namespace pb::cli
