// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runtime levels: one app's level, all apps' level at once, and the record
// of an app's current level-2 run.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerRuntimeRoutes(http::Mux& mux, RouterContext& context);

}  // namespace pb::api
