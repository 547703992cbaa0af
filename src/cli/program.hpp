// SPDX-License-Identifier: Apache-2.0
#pragma once
// The proofbed command line: a client command, `review`, or help.

#include <string>
#include <vector>

namespace pb::cli {

int run(const std::vector<std::string>& words);

}  // namespace pb::cli
