// SPDX-License-Identifier: Apache-2.0
#include "router/api/audit_api.hpp"

#include <algorithm>

#include "router/api/query_count.hpp"
#include "router/http/envelope.hpp"
#include "router/http/files.hpp"

namespace pb::api {

namespace {

constexpr size_t kDefaultAuditLimit = 100;
constexpr size_t kMaxAuditLimit = 1000;

// The log path is only ever built from the id of an installed app, so a
// query value cannot point the reader anywhere else.
std::vector<AuditEntry> appEntries(CvpkgManager& manager, const std::string& appID, size_t limit) {
  // An unknown id gives an empty list, so the log query answers it like an app without entries.
  if (!manager.registry().find(appID)) return {};
  std::vector<AuditEntry> entries;
  for (const auto& line : readAuditLines(manager.layout(appID).data(), 2 * limit, limit)) {
    entries.push_back(parseAuditEntry(appID, line));
  }
  return entries;
}

void handleAuditLog(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
  const size_t limit = queryCount(r.query("limit"), kDefaultAuditLimit, kMaxAuditLimit);
  const std::string appID = r.query("app");
  std::vector<AuditEntry> entries;
  if (!appID.empty()) {
    entries = appEntries(context.manager, appID, limit);
  } else {
    // Each app is asked for the full limit, since the newest entries overall may all belong to one
    // app.
    for (const auto& id : context.manager.registry().ids()) {
      auto more = appEntries(context.manager, id, limit);
      std::move(more.begin(), more.end(), std::back_inserter(entries));
    }
    // Oldest first. The stable sort keeps entries with equal times in the order they were
    // collected, so the answer does not shuffle them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const AuditEntry& a, const AuditEntry& b) { return a.ts < b.ts; });
    // The newest are at the end, so the surplus goes from the front: 300 entries under a limit of
    // 100 lose the first 200. The size check keeps end() - limit from pointing before the
    // beginning.
    if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - limit);
  }
  json::Ordered payload;
  payload["count"] = entries.size();
  if (entries.empty()) {
    // An empty result is sent as null, not as an empty array.
    payload["data"] = nullptr;
  } else {
    json::Ordered list = json::Ordered::array();
    for (const auto& entry : entries) list.push_back(toJson(entry));
    payload["data"] = std::move(list);
  }
  http::writeJSON(w, 0, "ok", payload);
}

void handleAuditReport(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
  const std::string appID = r.query("app");
  if (appID.empty()) return http::writeJSON(w, 1, "missing app");
  const auto app = context.manager.registry().find(appID);
  if (!app) return http::writeJSON(w, 2, "app not found: " + appID);
  const ReportSources sources = reportSources(context);
  const auto now = timetext::now();
  AuditReport report =
      buildAuditReport(*app, context.manager.layout(appID).data(),
                       currentDeviceReportInfo(sources.gwidSetting, sources.releasePath), now);
  addExecTrace(report, traceSources(sources, appID), now);
  addNetworkTrace(report, sources);
  if (r.query("format") == "html") {
    const std::string page = renderAuditReportHTML(report, sources.routerVersion);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    (void)w.write(page);
    return;
  }
  w.header().set("Content-Disposition", http::attachmentDisposition(appID + "-audit-report.json"));
  http::writeJSON(w, 0, "ok", reportDocument(report));
}

}  // namespace

ReportSources reportSources(RouterContext& context) {
  return ReportSources{.registry = context.manager.registry(),
                       .routerVersion = context.settings.version,
                       .gwidSetting = context.settings.gwid,
                       .rootfs = context.manager.rootfs(),
                       .openConnections = [trace = context.networkTrace](const std::string& appID) {
                         return trace ? trace->openConnections(appID)
                                      : std::vector<NetworkTraceRecord>{};
                       }};
}

void registerAuditRoutes(http::Mux& mux, RouterContext& context) {
  // Both handlers keep a reference to the context, which must outlive the mux.
  mux.handle("/api/audit", [&context](http::Request& r, http::ResponseWriter& w) {
    handleAuditLog(context, r, w);
  });
  mux.handle("/api/audit-report", [&context](http::Request& r, http::ResponseWriter& w) {
    handleAuditReport(context, r, w);
  });
}

}  // namespace pb::api
