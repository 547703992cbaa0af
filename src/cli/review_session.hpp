// SPDX-License-Identifier: Apache-2.0
#pragma once
// One review inside its world: a private router on a throwaway data
// directory, the package installed and started, watched for its time
// (pages fetched, the terminal script typed), stopped, and everything it
// left written into the output directory with the verdict.

#include <csignal>
#include <string>
#include <vector>

#include "cli/review_options.hpp"
#include "cli/review_world.hpp"
#include "cli/verdict.hpp"

namespace pb::cli {

struct SessionInputs {
  const ReviewOptions& options;
  const ReviewWorld& world;
  int outputDir;            // descriptor of the output directory, opened on the host
  std::string packagePath;  // reachable inside the world
};

// Set by a signal handler: the review ends early but still writes its bundle.
extern volatile std::sig_atomic_t gReviewCutShort;

Verdict runReviewSession(const SessionInputs& inputs);

// Writes verdict.json and junit.xml into the output directory.
Status writeVerdictFiles(int outputDir, const Verdict& verdict);

// A file of the output directory, replaced whole.
Status writeOutputFile(int outputDir, const std::string& name, std::string_view bytes);

}  // namespace pb::cli
