#include "router/api/app_control_api.hpp"

#include <algorithm>

#include "router/api/post_only.hpp"
#include "router/api/query_count.hpp"
#include "router/audit/tail_file.hpp"
#include "router/http/envelope.hpp"
#include "router/system_info.hpp"

namespace pb::api {

namespace {

constexpr size_t kDefaultLogLines = 200;
constexpr size_t kMaxLogLines = 2000;

}  // namespace

void registerAppControlRoutes(http::Mux& mux, RouterContext& context) {
  CvpkgManager& manager = context.manager;
  mux.handle("/api/apps", [&manager](http::Request&, http::ResponseWriter& w) {
    http::writeSerializedJSON(w, 0, "ok", *manager.registry().indexText());
  });
  mux.handle("/api/system", [&context](http::Request&, http::ResponseWriter& w) {
    http::writeJSON(w, 0, "ok", systemInfo(context));
  });
  mux.handle("/api/start", postOnly([&context](http::Request& r, http::ResponseWriter& w) {
               const std::string app = r.query("app");
               if (auto admitted = context.blocklist.admitStart(app); !admitted) {
                 return http::writeJSON(w, 2, admitted.error().message());
               }
               if (auto s = context.manager.Start(app); !s)
                 return http::writeJSON(w, 1, s.error().message());
               http::writeJSON(w, 0, "ok");
             }));
  mux.handle("/api/stop", postOnly([&manager](http::Request& r, http::ResponseWriter& w) {
               if (auto s = manager.Stop(r.query("app")); !s)
                 return http::writeJSON(w, 1, s.error().message());
               http::writeJSON(w, 0, "ok");
             }));
  mux.handle("/api/uninstall", postOnly([&manager](http::Request& r, http::ResponseWriter& w) {
               manager.Uninstall(r.query("app"));
               http::writeJSON(w, 0, "ok");
             }));
  mux.handle("/api/restart-all", postOnly([&manager](http::Request&, http::ResponseWriter& w) {
               const RestartOutcome outcome = manager.RestartRunning();
               json::Ordered data;
               data["failed"] = json::listOrNull(outcome.failed);
               data["restarted"] = json::listOrNull(outcome.restarted);
               http::writeJSON(w, 0, "ok", data);
             }));
  mux.handle("/api/clear-logs", postOnly([&manager](http::Request&, http::ResponseWriter& w) {
               json::Ordered data;
               data["cleared"] = manager.ClearLogs();
               http::writeJSON(w, 0, "ok", data);
             }));
  mux.handle("/api/clear-apps", postOnly([&manager](http::Request&, http::ResponseWriter& w) {
               const std::vector<std::string> ids = manager.registry().ids();  // byte order
               for (const auto& id : ids) manager.Uninstall(id);
               json::Ordered data;
               data["removed"] = json::listOrNull(ids);
               http::writeJSON(w, 0, "ok", data);
             }));
  mux.handle("/api/applog", [&manager](http::Request& r, http::ResponseWriter& w) {
    const std::string app = r.query("app");
    const size_t limit = queryCount(r.query("limit"), kDefaultLogLines, kMaxLogLines);
    std::vector<std::string> lines;
    // Only an installed id ever becomes part of a path.
    if (manager.registry().find(app)) lines = tailFile(manager.layout(app).outputLog(), limit);
    json::Ordered data;
    data["count"] = lines.size();
    data["lines"] = json::listOrNull(lines);
    http::writeJSON(w, 0, "ok", data);
  });
}

}  // namespace pb::api
