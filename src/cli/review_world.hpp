#pragma once
// The review's world, built by the first process of its new mount, network
// and pid namespaces, as the end-to-end tests' world is: mounts kept from
// the host, a fresh /proc, /run and /tmp, throwaway overlays over /etc, /usr
// and /var, the loopback up and the firmware files the router expects.
// Everything of it ends with the namespaces.

#include <string>

#include "cli/review_options.hpp"
#include "common/error.hpp"

namespace pb::cli {

// Where the review keeps its data: on the world's own /run.
inline constexpr const char* kReviewScratch = "/run/pb-review";

struct ReviewWorld {
  std::string dataDir;  // the private router's data directory
};

Result<ReviewWorld> buildReviewWorld(const ReviewOptions& options);

// Gives the moved-in interface its address and the default route.
Status configureUplink(const Uplink& uplink);

}  // namespace pb::cli
