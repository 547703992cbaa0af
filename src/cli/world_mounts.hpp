// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the review's world sees each of the host's mounts. Its root is a
// throwaway overlay of the host's; below it every other mount is brought in
// read-only, or as a throwaway overlay where the router and its apps write
// (/etc, /usr, /var), so nothing the review does changes the host.
// /proc, /sys, /dev, /run and /tmp are the world's own.

#include <string>
#include <string_view>
#include <vector>

namespace pb::cli {

enum class MountView { Overlay, ReadOnly };

struct PlannedMount {
  std::string path;
  MountView view;
};

// The mount points of a /proc/self/mountinfo text other than the root and
// the world's own trees, parents before children, each once.
std::vector<PlannedMount> planWorldMounts(std::string_view mountinfo);

}  // namespace pb::cli
