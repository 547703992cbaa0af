// SPDX-License-Identifier: Apache-2.0
#include "common/host_claim.hpp"

#include "fuzz_target.hpp"

PB_FUZZ_TARGET(host_claim) {
  auto claim = pb::parseHostClaim(pb::fuzz::text(data, size));
  if (claim) (void)pb::serializeHostClaim(*claim);
  return 0;
}
