// SPDX-License-Identifier: Apache-2.0
#pragma once
// The audit-log endpoint and the audit report (JSON document or HTML page).

#include <string>

#include "router/audit/report.hpp"
#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerAuditRoutes(http::Mux& mux, RouterContext& context);

// The report inputs that come from the router's settings.
ReportSources reportSources(RouterContext& context);

}  // namespace pb::api
