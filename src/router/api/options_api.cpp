// SPDX-License-Identifier: Apache-2.0
#include "router/api/options_api.hpp"

#include "router/apps/options.hpp"
#include "router/http/envelope.hpp"

namespace pb::api {

namespace {

constexpr uint64_t kOptionsBodyLimit = 65536;

// A JSON object of text values; null counts as an empty text.
std::optional<std::map<std::string, std::string>> decodePosted(const std::string& body) {
  const auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, std::string> posted;
  // One value of another type rejects the whole object: {"port":"8080","name":null} is accepted
  // with an empty name, {"port":8080} is not.
  for (const auto& [name, value] : parsed->items()) {
    if (value.is_null()) {
      posted[name] = "";
    } else if (value.is_string()) {
      posted[name] = value.get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return posted;
}

void handleAppOptions(RouterContext& context, http::Request& r, http::ResponseWriter& w) {
  const auto app = context.manager.registry().find(r.query("app"));
  if (!app) return http::writeJSON(w, 3, "app not found");
  auto loaded = loadAppOptions(context.manager.appsDir(), *app);
  if (!loaded)
    return http::writeJSON(w, 4, "option.json not found or invalid: " + loaded.error().message());

  if (r.method() == "GET") {
    json::Ordered data;
    data["options"] = toJson(loaded->options);
    return http::writeJSON(w, 0, "ok", data);
  }
  if (r.method() != "POST") return http::writeMethodNotAllowed(w);

  const auto body = r.readAllBody();
  const auto posted = body ? decodePosted(*body) : std::nullopt;
  if (!posted) return http::writeJSON(w, 3, "invalid json");
  auto options = applyPostedOptions(std::move(loaded->options), *posted);
  if (!options) return http::writeJSON(w, 3, options.error().message());
  // Saving comes before the stop, so a failed save returns without touching the running app. The
  // result of Stop is ignored; a failed start is reported, and the new values stay saved.
  if (auto s = saveAppEnvironment(context.manager.appsDir(), *app, *options); !s) {
    return http::writeJSON(w, 5, s.error().message());
  }
  (void)context.manager.Stop(app->ID);
  if (auto s = context.manager.Start(app->ID); !s) {
    return http::writeJSON(w, 5, "saved, restart failed: " + s.error().message());
  }
  http::writeJSON(w, 0, "配置已保存并重启");
}

}  // namespace

void registerOptionsRoutes(http::Mux& mux, RouterContext& context) {
  mux.handle(
      "/api/options",
      [&context](http::Request& r, http::ResponseWriter& w) { handleAppOptions(context, r, w); },
      {.bodyLimit = kOptionsBodyLimit});
}

}  // namespace pb::api
