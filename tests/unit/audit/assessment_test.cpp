// SPDX-License-Identifier: Apache-2.0
#include "router/audit/assessment.hpp"

#include <gtest/gtest.h>

namespace pb {
namespace {

// A line that does not parse is reported by EXPECT_TRUE together with its text, and the helper
// then hands back a default record. The test therefore runs on, and a broken literal also shows up
// as a mismatch in the assessment.
AuditRec rec(const std::string& line) {
  auto parsed = parseAuditRec(line);
  EXPECT_TRUE(parsed) << line;
  return parsed.value_or(AuditRec{});
}

// The perms argument is spliced in as raw JSON, so it has to be the text of a whole array, such as
// ["net-admin"]. The level goes in as a bare number under tested_level, which makes this a start
// record with a level snapshot.
AuditRec start(int level, const std::string& perms = "[\"shell\"]") {
  return rec(
      R"({"app":"demo","args":["netns","exec","app-demo"],"caps":["CHOWN"],"cmd":"/scripts/start.sh",)"
      R"("launcher":"ip","name":"demo","perms":)" +
      perms + R"(,"reason":"sandbox application start","result":"granted","tested_level":)" +
      std::to_string(level) + R"(,"ts":"2026-01-02T03:04:05Z","type":"start"})");
}

// Here args is raw JSON too, while cmd, result and reason are placed between quotes without
// escaping, so they must not contain a quote or a backslash. The record has neither a type nor a
// tested_level and cannot serve as proof of a start.
AuditRec shim(const std::string& cmd, const std::string& args, const std::string& result,
              const std::string& reason = "policy") {
  return rec(R"({"ts":"2026-01-02T03:04:06.5+08:00","cmd":")" + cmd + R"(","args":)" + args +
             R"(,"result":")" + result + R"(","reason":")" + reason + R"("})");
}

InstalledApp app(const std::string& state, std::vector<std::string> perms = {"shell"}) {
  InstalledApp a;
  a.ID = "demo";
  a.State = state;
  a.FinalPerms = std::move(perms);
  return a;
}

// These texts are compared byte for byte inside the expected JSON, so a change of wording in the
// assessment has to be repeated here. R1 and R7 come as a pair, in that order, when no start
// record carries a level.
const std::string R1 =
    "旧启动记录未包含等级快照；当前设备为 L2，需重新启动应用后再导出以获得可信测试等级";
// Expected when a host signal was observed. That raises minimum_full_level to 2, and the status
// stays PARTIAL even though the app was started at level 2.
const std::string R2 = "检测到宿主 Docker、Corvane 配置或宿主网络相关行为，完整功能按 L2 评估";
const std::string R5_L2 = "已在 L2 启动，未观察到影响完整功能的受限操作";
// Added after the reason for the level when a started app is no longer running, and the status
// becomes FAIL. With no levelled start the state is not mentioned: the last case has state
// "failed" and still expects UNKNOWN with R1 and R7.
const std::string R6 = "导出报告时应用状态不是 running；启动授权记录不等于服务运行成功";
const std::string R7 = "没有带等级快照的启动记录，无法证明应用在哪一级成功启动";

struct Case {
  std::string name;
  InstalledApp app;
  std::vector<AuditRec> records;
  // The whole assessment as JSON: every field is checked in every case.
  std::string expected;
};

// Each case runs one app and its log through assessAuditLevel. The order of records matters for
// one field: starts at 0, 2, 1 give the sorted list [0,1,2] and the minimum 0, but the latest
// level is 1, from the last start. The brctl run lifts the full level from 0 to 1, and since 1
// reaches 1 the status is PASS.
TEST(AssessAuditLevel, EdgeCases) {
  // Without a levelled start, tested_levels is null, minimum_start_level is -1 and the latest
  // level reads 2. A latest level under the needed one gives PARTIAL: net-admin asks for 1, and
  // the last start was at 0. Results are counted whatever their letter case, so "FAKED" and
  // "Blocked" add one each.
  const std::vector<Case> cases = {
      {"empty log, declared network tier",
       app("running", {"shell", "net-admin"}),
       {},
       R"({"tested_levels":null,"latest_tested_level":2,"minimum_start_level":-1,"minimum_full_level":1,)"
       R"("status":"UNKNOWN","confidence":"low","requires_retest":true,"reasons":[")" +
           R1 + R"(",")" + R7 + R"("],"observed_blocked":0,"observed_faked":0})"},
      {"started at level 2 and running",
       app("running"),
       {start(2)},
       R"({"tested_levels":[2],"latest_tested_level":2,"minimum_start_level":2,"minimum_full_level":0,)"
       R"("status":"PASS","confidence":"medium","requires_retest":false,"reasons":[")" +
           R5_L2 + R"("],"observed_blocked":0,"observed_faked":0})"},
      {"same app stopped",
       app("stopped"),
       {start(2)},
       R"({"tested_levels":[2],"latest_tested_level":2,"minimum_start_level":2,"minimum_full_level":0,)"
       R"("status":"FAIL","confidence":"high","requires_retest":false,"reasons":[")" +
           R5_L2 + R"(",")" + R6 + R"("],"observed_blocked":0,"observed_faked":0})"},
      {"bind-host-fs permission shows through the start record",
       app("running", {"bind-host-fs"}),
       {start(2, R"(["bind-host-fs"])")},
       R"({"tested_levels":[2],"latest_tested_level":2,"minimum_start_level":2,"minimum_full_level":2,)"
       R"("status":"PARTIAL","confidence":"high","requires_retest":false,"reasons":[")" +
           R2 +
           R"("],"observed_blocked":0,"observed_faked":0,"observed_host_signals":["bind-host"]})"},
      {"POSTROUTING through iptables is a host signal",
       app("running"),
       {start(2),
        shim("iptables", R"(["-t","nat","-A","POSTROUTING","-j","MASQUERADE"])", "faked")},
       R"({"tested_levels":[2],"latest_tested_level":2,"minimum_start_level":2,"minimum_full_level":2,)"
       R"("status":"PARTIAL","confidence":"high","requires_retest":false,"reasons":[")" +
           R2 +
           R"("],"observed_blocked":0,"observed_faked":1,"observed_host_signals":["postrouting"]})"},
      {"one blocked and two faked",
       app("running"),
       {start(2), shim("mkfs", R"(["/dev/x"])", "blocked"), shim("reboot", "[]", "faked"),
        shim("halt", "[]", "faked")},
       R"({"tested_levels":[2],"latest_tested_level":2,"minimum_start_level":2,"minimum_full_level":0,)"
       R"("status":"PARTIAL","confidence":"medium","requires_retest":false,)"
       R"("reasons":["存在 1 条 BLOCKED 和 2 条 FAKED；应用可能启动但功能不完整"],)"
       R"("observed_blocked":1,"observed_faked":2})"},
      {"levels 0, 2, 1 in that order; capability keyword lifts basic to 1",
       app("running"),
       {start(0), start(2), start(1), shim("brctl", R"(["show"])", "executed")},
       R"({"tested_levels":[0,1,2],"latest_tested_level":1,"minimum_start_level":0,"minimum_full_level":1,)"
       R"("status":"PASS","confidence":"medium","requires_retest":false,)"
       R"("reasons":["已在 L1 启动，未观察到影响完整功能的受限操作"],"observed_blocked":0,"observed_faked":0})"},
      {"latest level below the declared one",
       app("running", {"net-admin"}),
       {start(2, R"(["net-admin"])"), start(0, R"(["net-admin"])")},
       R"({"tested_levels":[0,2],"latest_tested_level":0,"minimum_start_level":0,"minimum_full_level":1,)"
       R"("status":"PARTIAL","confidence":"medium","requires_retest":false,)"
       R"("reasons":["已在 L0 启动，但声明/观察到的能力对应 L1，需在目标等级完成核心功能复测"],)"
       R"("observed_blocked":0,"observed_faked":0})"},
      {"FAKED in capitals counts; no levelled start record",
       app("failed"),
       {rec(R"({"type":"start","result":"granted","cmd":"x"})"), shim("reboot", "[]", "FAKED"),
        shim("halt", "[]", "Blocked")},
       R"({"tested_levels":null,"latest_tested_level":2,"minimum_start_level":-1,"minimum_full_level":0,)"
       R"("status":"UNKNOWN","confidence":"low","requires_retest":true,"reasons":[")" +
           R1 + R"(",")" + R7 + R"("],"observed_blocked":1,"observed_faked":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the compact text also pins the order of the keys, null against an empty list, and
    // the absence of observed_host_signals when no signal was seen.
    EXPECT_EQ(json::compact(toJson(assessAuditLevel(c.app, c.records))), c.expected);
  }
}

}  // namespace
}  // namespace pb
