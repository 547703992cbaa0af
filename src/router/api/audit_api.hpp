#pragma once
// The audit-log endpoint and the audit report (JSON document or HTML page).

#include <string>

#include "router/audit/report.hpp"
#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerAuditRoutes(http::Mux& mux, RouterContext& context);

// `limit` as the audit-log endpoint reads it: 1 to 1000, anything else 100.
size_t auditLimit(const std::string& text);

// The report inputs that come from the router's settings.
ReportSources reportSources(RouterContext& context);

}  // namespace pb::api
