// SPDX-License-Identifier: Apache-2.0
#include "router/audit/assessment.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string_view>

#include "common/permissions.hpp"
#include "common/text.hpp"

namespace pb {

namespace {

// What an app touches when it reaches for the host itself: Docker, the
// firmware's configuration, the host's interfaces and NAT chains.
constexpr std::array<std::string_view, 19> kHostKeywords = {
    "docker",        "config.db",    "/etc/mnt/corvane",
    "/usr/corvane",  "wan_config",   "nat_rule",
    "stream_ipport", "host-network", "bind-host",
    "kernel module", "br-lan",       "wan1",
    "wan2",          "wan3",         "wan99",
    "eth0",          "eth1",         "postrouting",
    "prerouting"};

// What needs at least the network tier inside the sandbox.
constexpr std::array<std::string_view, 12> kCapabilityKeywords = {
    "net-admin", "privileged-ports", "device-tty", "tun",   "tap", "tproxy", "iptables",
    "nft",       "ip route",         "ip rule",    "brctl", "veth"};

// Joins with single spaces so that a keyword of two words can match across separate arguments.
std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, " "));
}

// The highest level among the permissions, not a sum. Names without a tier are skipped, and an
// empty list gives 0.
int declaredLevel(const std::vector<std::string>& permissions) {
  int level = 0;
  for (const auto& name : permissions) {
    if (const auto tier = permissionTier(name)) level = std::max(level, tierLevel(*tier));
  }
  return level;
}

}  // namespace

// Works in two passes over the records: the first collects the levels of start records, the second
// looks for keywords and counts faked and blocked results. From these come the level needed for
// full function and then the verdict. With no tested level the result is returned early, with the
// status and confidence still at their defaults.
LevelAssessment assessAuditLevel(const InstalledApp& app, const std::vector<AuditRec>& records) {
  LevelAssessment a;

  // The set sorts the levels and drops duplicates, while `latest` follows log order: starts at 0,
  // 2, 2 and 1 give tested levels 0, 1, 2 and a latest level of 1.
  std::set<long long> tested;
  std::optional<long long> latest;
  for (const auto& rec : records) {
    if (rec.type == "start" && rec.testedLevel) {
      tested.insert(*rec.testedLevel);
      latest = *rec.testedLevel;
    }
  }
  a.TestedLevels.assign(tested.begin(), tested.end());
  // `RequiresRetest` keeps its default of true on this path, since the level filled in is assumed
  // rather than recorded.
  if (!latest) {
    a.LatestTestedLevel = kDeviceLevel;
    a.Reasons.push_back(fmt::format(
        "旧启动记录未包含等级快照；当前设备为 L{}，需重新启动应用后再导出以获得可信测试等级",
        kDeviceLevel));
  } else {
    a.LatestTestedLevel = *latest;
    a.RequiresRetest = false;
  }

  const int declared = declaredLevel(app.FinalPerms);
  std::set<std::string> hostSignals;
  bool capability = false;
  for (const auto& rec : records) {
    // The command comes directly before its arguments, so `ip` with `route add` reads `ip route
    // add` and matches `ip route`. The text is lowercased but the keywords are not, so a new
    // keyword must be written in lower case. They match as substrings.
    const std::string said = text::lowerAscii(rec.cmd + " " + joined(rec.args) + " " + rec.reason +
                                              " " + joined(rec.perms));
    for (const auto keyword : kHostKeywords) {
      if (said.find(keyword) != std::string::npos) hostSignals.emplace(keyword);
    }
    for (const auto keyword : kCapabilityKeywords) {
      if (said.find(keyword) != std::string::npos) capability = true;
    }
    if (text::equalsIgnoreCase(rec.result, "faked")) ++a.ObservedFaked;
    if (text::equalsIgnoreCase(rec.result, "blocked")) ++a.ObservedBlocked;
  }
  a.ObservedHostSignals.assign(hostSignals.begin(), hostSignals.end());

  // Host signals outrank whatever was declared. A capability keyword only lifts a declared level
  // of 0 to 1: an app that declares level 1 and runs `iptables` stays at 1.
  if (!hostSignals.empty()) {
    a.MinimumFullLevel = 2;
  } else if (capability && declared == 0) {
    a.MinimumFullLevel = 1;
  } else {
    a.MinimumFullLevel = declared;
  }

  // `MinimumFullLevel` and the observed counts are already set by now and are reported, but the
  // running-state check at the end is not reached.
  if (tested.empty()) {
    a.Reasons.push_back("没有带等级快照的启动记录，无法证明应用在哪一级成功启动");
    return a;
  }

  a.MinimumStartLevel = *tested.begin();
  // The first matching branch wins and adds a single reason, so the order ranks the evidence. An
  // app with both host signals and blocked calls gets the host reason at high confidence; its
  // blocked count is still in the result.
  if (!hostSignals.empty()) {
    a.Status = "PARTIAL";
    a.Confidence = "high";
    a.Reasons.push_back("检测到宿主 Docker、Corvane 配置或宿主网络相关行为，完整功能按 L2 评估");
  } else if (a.ObservedBlocked + a.ObservedFaked > 0) {
    a.Status = "PARTIAL";
    a.Confidence = "medium";
    a.Reasons.push_back(fmt::format("存在 {} 条 BLOCKED 和 {} 条 FAKED；应用可能启动但功能不完整",
                                    a.ObservedBlocked, a.ObservedFaked));
  } else if (a.LatestTestedLevel < a.MinimumFullLevel) {
    a.Status = "PARTIAL";
    a.Confidence = "medium";
    a.Reasons.push_back(
        fmt::format("已在 L{} 启动，但声明/观察到的能力对应 L{}，需在目标等级完成核心功能复测",
                    a.LatestTestedLevel, a.MinimumFullLevel));
  } else {
    a.Status = "PASS";
    a.Confidence = "medium";
    a.Reasons.push_back(
        fmt::format("已在 L{} 启动，未观察到影响完整功能的受限操作", a.LatestTestedLevel));
  }
  // A start record proves the start was granted, not that the service kept
  // running; only a running app lets the verdict stand.
  if (app.State != kStateRunning) {
    a.Status = "FAIL";
    a.Confidence = "high";
    a.Reasons.push_back("导出报告时应用状态不是 running；启动授权记录不等于服务运行成功");
  }
  return a;
}

json::Ordered toJson(const LevelAssessment& a) {
  json::Ordered o;
  o["tested_levels"] = json::listOrNull(a.TestedLevels);
  o["latest_tested_level"] = a.LatestTestedLevel;
  o["minimum_start_level"] = a.MinimumStartLevel;
  o["minimum_full_level"] = a.MinimumFullLevel;
  o["status"] = a.Status;
  o["confidence"] = a.Confidence;
  o["requires_retest"] = a.RequiresRetest;
  o["reasons"] = json::listOrNull(a.Reasons);
  o["observed_blocked"] = a.ObservedBlocked;
  o["observed_faked"] = a.ObservedFaked;
  // Unlike the two lists above, which are always written, this key is absent when there is nothing
  // to show.
  if (!a.ObservedHostSignals.empty()) o["observed_host_signals"] = a.ObservedHostSignals;
  return o;
}

}  // namespace pb
