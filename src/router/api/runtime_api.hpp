#pragma once
// Runtime levels: one app's level, all apps' level at once, and the record
// of an app's current level-2 run.

#include <map>
#include <string>

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerRuntimeRoutes(http::Mux& mux, RouterContext& context);

// Stops every app, then gives all of them `level` and the state "stopped";
// app id → "ok" or "stop: <error>".
std::map<std::string, std::string> setAllRuntimeModes(CvpkgManager& manager, int level);

}  // namespace pb::api
