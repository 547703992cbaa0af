// SPDX-License-Identifier: Apache-2.0
#include "router/api/runtime_api.hpp"

#include "router/api/post_only.hpp"
#include "router/http/envelope.hpp"
#include "router/level2/run_record.hpp"
#include "router/manager/runtime_levels.hpp"

namespace pb::api {

namespace {

constexpr uint64_t kRuntimeBodyLimit = 4096;

void writeMethodNotAllowedEnvelope(http::ResponseWriter& w) {
  http::writeJSON(w, 1, "method not allowed");
}

std::optional<json::Map> readObject(http::Request& request) {
  // The limit has to be set before the body is read; the routes below are registered without one
  // of their own.
  request.setBodyLimit(kRuntimeBodyLimit);
  auto body = request.readAllBody();
  if (!body) return std::nullopt;
  auto doc = json::parse(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

void handleRuntimeMode(CvpkgManager& manager, http::Request& request, http::ResponseWriter& w) {
  const auto body = readObject(request);
  std::string app;
  long long mode = 0;
  bool confirm = false;
  // A member that is absent or null keeps its zero value; one of another type
  // makes the whole body unusable.
  if (!body || !json::readStrict(*body, "app", app) || !json::readStrict(*body, "mode", mode) ||
      !json::readStrict(*body, "confirm", confirm)) {
    return http::writeJSON(w, 2, "invalid json");
  }
  // An id that sanitizing would alter is refused instead of being mapped to a different app.
  if (app != sanitizeAppID(app) || !manager.registry().find(app)) {
    return http::writeJSON(w, 3, "app not found");
  }
  // The range is checked on the long long, before the cast to int below: 4294967296 would
  // typically narrow to 0 and pass as a valid level.
  if (mode < 0 || mode > kMaxRuntimeLevel) return http::writeJSON(w, 4, "mode must be 0, 1, or 2");

  switch (manager.ChangeRuntimeMode(app, static_cast<int>(mode), confirm)) {
    // The app was found above, but it can be gone by the time the manager makes the change.
    case ModeChange::NotInstalled:
      return http::writeJSON(w, 3, "app not found");
    case ModeChange::Running:
      return http::writeJSON(w, 6, "stop the app before changing runtime mode");
    case ModeChange::Unconfirmed:
      return http::writeJSON(
          w, 7, "L2 confirmation required: risk equals native VPK execution on the host");
    case ModeChange::Changed:
      break;
  }
  json::Map data;
  data["app"] = app;
  data["l2_confirmed"] = mode == 2;
  data["runtime_mode"] = mode;
  http::writeJSON(w, 0, "ok", data);
}

void handleGlobalRuntimeLevel(CvpkgManager& manager, http::Request& request,
                              http::ResponseWriter& w) {
  if (request.method() == "GET") {
    const GlobalLevel global = globalRuntimeLevel(manager.registry());
    json::Map data;
    data["runtime_level"] = global.level;
    data["mixed"] = global.mixed;
    data["max_level"] = kMaxRuntimeLevel;
    return http::writeJSON(w, 0, "ok", data);
  }
  if (request.method() != "POST") return writeMethodNotAllowedEnvelope(w);
  const auto body = readObject(request);
  long long level = 0;
  // An absent or null level stays 0, so the body {} counts as a request to set all apps to level
  // 0.
  if (!body || !json::readStrict(*body, "level", level))
    return http::writeJSON(w, 2, "invalid json");
  if (level < 0 || level > kMaxRuntimeLevel)
    return http::writeJSON(w, 3, "level must be 0, 1, or 2");
  // The results are passed on without being examined here, so the answer has code 0 whatever they
  // hold.
  const auto results = manager.SetAllRuntimeModes(static_cast<int>(level));
  json::Map data;
  data["runtime_level"] = level;
  data["results"] = results;
  http::writeJSON(w, 0, fmt::format("all applications stopped and set to L{}", level), data);
}

void handleL2Monitor(CvpkgManager& manager, http::Request& request, http::ResponseWriter& w) {
  const std::string app = request.query("app");
  if (!app.empty()) {
    if (app != sanitizeAppID(app)) return http::writeJSON(w, 1, "invalid app");
    const auto run = loadCurrentL2Run(manager.appsDir(), app);
    if (!run) return http::writeJSON(w, 2, "no L2 run recorded");
    return http::writeJSON(w, 0, "ok", toJson(*run));
  }
  // Starts as null and becomes an array with the first push_back, so data is null, not [], when no
  // app has a recorded run.
  json::Ordered runs = nullptr;
  for (const auto& id : manager.registry().ids()) {
    if (const auto run = loadCurrentL2Run(manager.appsDir(), id)) runs.push_back(toJson(*run));
  }
  http::writeJSON(w, 0, "ok", runs);
}

}  // namespace

void registerRuntimeRoutes(http::Mux& mux, RouterContext& context) {
  CvpkgManager& manager = context.manager;
  mux.handle("/api/runtime-mode", postOnly([&manager](http::Request& r, http::ResponseWriter& w) {
               handleRuntimeMode(manager, r, w);
             }));
  mux.handle("/api/runtime-level", [&manager](http::Request& r, http::ResponseWriter& w) {
    handleGlobalRuntimeLevel(manager, r, w);
  });
  mux.handle("/api/l2-monitor", [&manager](http::Request& r, http::ResponseWriter& w) {
    handleL2Monitor(manager, r, w);
  });
}

}  // namespace pb::api
