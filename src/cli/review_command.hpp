// SPDX-License-Identifier: Apache-2.0
#pragma once
// `proofbed review`: one package reviewed by a private router of its own,
// with no person and no running router, for CI pipelines.

#include <string>
#include <vector>

#include "cli/console.hpp"

namespace pb::cli {

// Exit 0: nothing flagged; 1: something flagged; 2: the review could not run.
int runReviewCommand(const std::vector<std::string>& words, Console& console);

}  // namespace pb::cli
