// SPDX-License-Identifier: Apache-2.0
// One line of an app's audit log, in both readings the router has.
#include "common/json_wire.hpp"
#include "fuzz_target.hpp"
#include "router/audit_log/audit_log.hpp"

PB_FUZZ_TARGET(audit_record) {
  const std::string line(pb::fuzz::text(data, size));
  // Written out the way the API does.
  if (auto rec = pb::parseAuditRec(line)) (void)pb::json::compact(pb::toJson(*rec));
  (void)pb::json::compact(pb::toJson(pb::parseAuditEntry("app", line)));
  return 0;
}
