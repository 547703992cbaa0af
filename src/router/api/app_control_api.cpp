// SPDX-License-Identifier: Apache-2.0
#include "router/api/app_control_api.hpp"

#include "router/api/post_only.hpp"
#include "router/api/query_count.hpp"
#include "router/audit_log/tail_file.hpp"
#include "router/http/envelope.hpp"
#include "router/system_info.hpp"

namespace pb::api {

namespace {

constexpr size_t kDefaultLogLines = 200;
constexpr size_t kMaxLogLines = 2000;

// Sends text the registry already holds as JSON, so nothing is built per request. Its route is
// marked quick, so work added here must stay in memory.
void handleApps(RouterContext& context, http::Request&, http::ResponseWriter& w) {
  http::writeSerializedJSON(w, 0, "ok", *context.manager.registry().indexText());
}

// The blocklist is asked first, and a refusal returns before the manager is touched. The result
// code tells the two failures apart: 2 for a refused app, 1 for a start that failed.
void handleStart(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
  const std::string app = r.query("app");
  if (auto admitted = context.blocklist.admitStart(app); !admitted) {
    return http::writeJSON(w, 2, admitted.error().message());
  }
  if (auto s = context.manager.Start(app); !s) return http::writeJSON(w, 1, s.error().message());
  http::writeJSON(w, 0, "ok");
}

void handleStop(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
  if (auto s = context.manager.Stop(r.query("app")); !s) {
    return http::writeJSON(w, 1, s.error().message());
  }
  http::writeJSON(w, 0, "ok");
}

void handleUninstall(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
  context.manager.Uninstall(r.query("app"));
  http::writeJSON(w, 0, "ok");
}

// Answers code 0 even when some apps did not come back, so a caller has to read the failed list to
// learn of them.
void handleRestartAll(RouterContext& context, http::Request&, http::ResponseWriter& w) {
  const RestartOutcome outcome = context.manager.RestartRunning();
  json::Ordered data;
  data["failed"] = json::listOrNull(outcome.failed);
  data["restarted"] = json::listOrNull(outcome.restarted);
  http::writeJSON(w, 0, "ok", data);
}

void handleClearLogs(RouterContext& context, http::Request&, http::ResponseWriter& w) {
  json::Ordered data;
  data["cleared"] = context.manager.ClearLogs();
  http::writeJSON(w, 0, "ok", data);
}

void handleClearApps(RouterContext& context, http::Request&, http::ResponseWriter& w) {
  json::Ordered data;
  data["removed"] = json::listOrNull(context.manager.UninstallAll());
  http::writeJSON(w, 0, "ok", data);
}

// An id that is not installed gets code 0 with a count of 0, the same as an app whose log gave no
// lines.
void handleAppLog(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
  const std::string app = r.query("app");
  const size_t limit = queryCount(r.query("limit"), kDefaultLogLines, kMaxLogLines);
  std::vector<std::string> lines;
  // Only an installed id ever becomes part of a path.
  if (context.manager.registry().find(app)) {
    lines = tailFile(context.manager.layout(app).outputLog(), limit);
  }
  json::Ordered data;
  // The number of lines in this answer, not the length of the log.
  data["count"] = lines.size();
  data["lines"] = json::listOrNull(lines);
  http::writeJSON(w, 0, "ok", data);
}

using ContextHandler = void (*)(RouterContext&, http::Request&, http::ResponseWriter&);

// Handlers are plain function pointers taking the context as an argument, so the table can be
// constant; registration binds the context.
struct Route {
  const char* path;
  ContextHandler handler;
  bool changesState;  // POST only
  bool quick;         // answered from memory
};

const Route kRoutes[] = {
    {"/api/apps", handleApps, false, true},
    {"/api/start", handleStart, true, false},
    {"/api/stop", handleStop, true, false},
    {"/api/uninstall", handleUninstall, true, false},
    {"/api/restart-all", handleRestartAll, true, false},
    {"/api/clear-logs", handleClearLogs, true, false},
    {"/api/clear-apps", handleClearApps, true, false},
    // Reads the app's log from disk.
    {"/api/applog", handleAppLog, false, false},
};

}  // namespace

void registerAppControlRoutes(http::Mux& mux, RouterContext& context) {
  // One report is made at registration and shared by every copy of the handler, so requests do not
  // each construct their own.
  mux.handle(
      "/api/system",
      [report = std::make_shared<SystemReport>(context)](http::Request&, http::ResponseWriter& w) {
        http::writeSerializedJSON(w, 0, "ok", *report->text());
      },
      {.quick = true});
  for (const Route& route : kRoutes) {
    // The context is captured by reference and must outlive the mux; the function pointer is
    // copied, so the closure does not depend on the loop variable.
    http::Handler handler = [&context, call = route.handler](
                                http::Request& r, http::ResponseWriter& w) { call(context, r, w); };
    // For example, /api/stop (true, false) is wrapped in postOnly and not quick, while /api/apps
    // (false, true) is registered bare and quick. Only the chosen branch runs, so the handler is
    // moved once.
    mux.handle(route.path, route.changesState ? postOnly(std::move(handler)) : std::move(handler),
               {.quick = route.quick});
  }
}

}  // namespace pb::api
