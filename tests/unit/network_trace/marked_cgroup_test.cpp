// SPDX-License-Identifier: Apache-2.0
#include "router/network_trace/marked_cgroup.hpp"

#include <gtest/gtest.h>

#include "router/network_trace/connection_marks.hpp"

namespace pb {
namespace {

// The kernel lists one cgroup line per hierarchy, and the unified one has number 0 and no
// controllers, hence the "0::" prefix. A text without such a line gives no value rather than a
// wrong path.
TEST(MarkedCgroup, BeneathTheRoutersOwnCgroupOfTheUnifiedHierarchy) {
  EXPECT_EQ(unifiedCgroupPath("12:pids:/x\n1:name=systemd:/y\n0::/system.slice/proofbed.service\n"),
            "/system.slice/proofbed.service");
  EXPECT_EQ(unifiedCgroupPath("0::/\n"), "/");
  EXPECT_FALSE(unifiedCgroupPath("12:pids:/x\n"));

  // The name "My.App" is folded to "my-app" before it is joined. The directory keeps the mount
  // point, while the path handed to iptables starts below it.
  EXPECT_EQ(markedCgroupFor("/sys/fs/cgroup", "/system.slice/proofbed.service",
                            hostRunCgroupName("My.App"), 7),
            (MarkedCgroup{.dir = "/sys/fs/cgroup/system.slice/proofbed.service/pb-l2-my-app",
                          .path = "/system.slice/proofbed.service/pb-l2-my-app",
                          .mark = 7}));
  // A router in the root cgroup must not produce "//pb-term-demo".
  EXPECT_EQ(markedCgroupFor("/sys/fs/cgroup/unified", "/", terminalCgroupName("demo"), 7).path,
            "/pb-term-demo");
}

TEST(MarkedCgroup, TheRuleMarksTheConnectionsInItsNamespace) {
  // Run 11 is 0x0b, which ends the mark 0x7062000b.
  MarkedCgroup cgroup{.dir = "/c/pb-l2-demo", .path = "/pb-l2-demo", .mark = hostRunMark(11)};
  EXPECT_EQ(markRuleCommand(cgroup, "-A"),
            (std::vector<std::string>{"iptables", "-t", "mangle", "-A", "OUTPUT", "-m", "cgroup",
                                      "--path", "/pb-l2-demo", "-j", "CONNMARK", "--set-mark",
                                      "0x7062000b"}));
  // With a namespace set, the command runs through ip.
  cgroup.netns = "app-demo";
  EXPECT_EQ(std::vector<std::string>(markRuleCommand(cgroup, "-D")).front(), "ip");
  EXPECT_EQ(markRuleCommand(cgroup, "-D")[3], "app-demo");
  EXPECT_NE(hostRunMark(11), hostRunMark(12));
  EXPECT_EQ(hostRunMark(254) & kMarkMask, kHostRunMarkBase);
}

}  // namespace
}  // namespace pb
