// SPDX-License-Identifier: Apache-2.0
#include "shim/shim_config.hpp"

#include "fuzz_target.hpp"

// Parses the input as shim configuration, then formats the result back to text.
PB_FUZZ_TARGET(shim_config) {
  const auto config = pb::shim::parseConfig(pb::fuzz::text(data, size));
  (void)pb::shim::configFileText(config);
  return 0;
}
