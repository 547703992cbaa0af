/*
 * Compares strings and numbers only: the path read from a cgroup listing, the directory, path and
 * mark built for one app beneath it, and the iptables arguments that carry that mark.
 */
#include "router/level2/run_cgroup.hpp"

#include <gtest/gtest.h>

#include "router/network_trace/host_run_mark.hpp"

namespace pb {
namespace {

TEST(RunCgroup, BeneathTheRoutersOwnCgroupOfTheUnifiedHierarchy) {
  EXPECT_EQ(unifiedCgroupPath("12:pids:/x\n1:name=systemd:/y\n0::/system.slice/proofbed.service\n"),
            "/system.slice/proofbed.service");
  EXPECT_EQ(unifiedCgroupPath("0::/\n"), "/");
  EXPECT_FALSE(unifiedCgroupPath("12:pids:/x\n"));

  EXPECT_EQ(runCgroupFor("/sys/fs/cgroup", "/system.slice/proofbed.service", "My.App", 7),
            (RunCgroup{.dir = "/sys/fs/cgroup/system.slice/proofbed.service/pb-l2-my-app",
                       .path = "/system.slice/proofbed.service/pb-l2-my-app",
                       .mark = 7}));
  // A router at the root has the path "/", which must not lead to "//pb-l2-demo".
  EXPECT_EQ(runCgroupFor("/sys/fs/cgroup/unified", "/", "demo", 7).path, "/pb-l2-demo");
}

TEST(RunCgroup, TheRuleMarksTheRunsConnectionsWithItsOwnMark) {
  const RunCgroup cgroup{.dir = "/c/pb-l2-demo", .path = "/pb-l2-demo", .mark = hostRunMark(11)};
  EXPECT_EQ(markRuleArguments(cgroup, "-A"),
            (std::vector<std::string>{"iptables", "-t", "mangle", "-A", "OUTPUT", "-m", "cgroup",
                                      "--path", "/pb-l2-demo", "-j", "CONNMARK", "--set-mark",
                                      "0x7062000b"}));
  EXPECT_NE(hostRunMark(11), hostRunMark(12));
  // The number 254 may change only bits outside the mask, so a masked comparison still recognises
  // the mark.
  EXPECT_EQ(hostRunMark(254) & kHostRunMarkMask, kHostRunMarkBase);
}

}  // namespace
}  // namespace pb
