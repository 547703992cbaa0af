// SPDX-License-Identifier: Apache-2.0
#include "common/manifest.hpp"

#include "fuzz_target.hpp"

// Feeds the input to the manifest parser and, when that succeeds, runs the follow-up calls on the
// parsed manifest.
PB_FUZZ_TARGET(manifest) {
  auto manifest = pb::parseManifest(pb::fuzz::text(data, size));
  if (!manifest) return 0;
  (void)pb::completeManifest(*manifest, "app");
  (void)pb::manifestComplete(*manifest);
  (void)pb::primaryArchitecture(*manifest);
  (void)pb::manifestPort(*manifest);
  return 0;
}
