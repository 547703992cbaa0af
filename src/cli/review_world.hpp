// SPDX-License-Identifier: Apache-2.0
#pragma once
// The review's world, built by the first process of its new mount, network
// and pid namespaces: a root of its own (a throwaway overlay of the host's,
// the host's other mounts read-only below it, throwaway overlays where they
// are /etc, /usr or /var: see world_mounts), a fresh /proc, /run, /tmp and
// /dev/shm, the loopback up and the firmware files the router expects.
// Everything of it ends with the namespaces: an app run on this "host" at
// level 2 changes nothing of the real one.

#include <string>
#include <vector>

#include "cli/review_options.hpp"
#include "common/error.hpp"

namespace pb::cli {

// The private router's data directory, on the world's own /run.
inline constexpr const char* kReviewData = "/run/pb-review/data";

struct ReviewWorld {
  std::string dataDir;  // the private router's data directory
};

Result<ReviewWorld> buildReviewWorld(const ReviewOptions& options);

// Runs a program to its end; its output is in the error when it fails.
Status runCommand(const std::vector<std::string>& argv);

// Gives the moved-in interface its address and the default route.
Status configureUplink(const Uplink& uplink);

}  // namespace pb::cli
