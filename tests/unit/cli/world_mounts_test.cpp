// SPDX-License-Identifier: Apache-2.0
#include "cli/world_mounts.hpp"

#include <gtest/gtest.h>

namespace pb::cli {
namespace {

// Checks that planWorldMounts turns the text of mountinfo into an ordered list of mounts with a
// view for each. Kernel and temporary file systems and the root itself are left out, yet a disk
// mounted below /tmp is kept.
TEST(WorldMountsTest, HostMountsAreReadOnlyOrThrowawayParentsFirst) {
  // In mountinfo order, which need not put parents first.
  const std::string mountinfo =
      "30 25 0:5 / /proc rw - proc proc rw\n"
      "41 25 0:40 / /work/data rw - ext4 /dev/vdb rw\n"
      "25 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "42 25 0:41 / /work rw - ext4 /dev/vdc rw\n"
      "43 25 0:42 /hosts /etc/hosts rw - ext4 /dev/vda rw\n"
      "44 25 0:43 / /var/lib/containers rw - xfs /dev/vdd rw\n"
      "45 25 0:44 / /run/user/0 rw - tmpfs tmpfs rw\n"
      "46 25 0:45 / /tmp rw - tmpfs tmpfs rw\n"
      "47 46 0:46 / /tmp/ci\\040clone rw - ext4 /dev/vde rw\n"
      "48 25 0:47 / /dev/pts rw - devpts devpts rw\n"
      "49 25 0:48 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
      "50 42 0:41 / /work rw - ext4 /dev/vdc rw\n"
      "51 25 0:49 / /etcetera rw - ext4 /dev/vdf rw\n";
  std::vector<std::pair<std::string, MountView>> plan;
  for (const auto& planned : planWorldMounts(mountinfo))
    plan.emplace_back(planned.path, planned.view);
  // Shorter paths come first, so /work precedes /work/data although mountinfo has them the other
  // way round. /work is mounted twice but planned once, "\040" is decoded to a space, and
  // /etcetera is not taken for a part of /etc, which would have made it an overlay.
  const std::vector<std::pair<std::string, MountView>> expected = {
      {"/work", MountView::ReadOnly},         {"/etcetera", MountView::ReadOnly},
      {"/work/data", MountView::ReadOnly},    {"/etc/hosts", MountView::Overlay},
      {"/tmp/ci clone", MountView::ReadOnly}, {"/var/lib/containers", MountView::Overlay},
  };
  EXPECT_EQ(plan, expected);
}

}  // namespace
}  // namespace pb::cli
