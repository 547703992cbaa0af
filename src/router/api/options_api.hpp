// SPDX-License-Identifier: Apache-2.0
#pragma once
// /api/options: an app's declared options with their current values, and
// saving new values followed by a restart of the app.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerOptionsRoutes(http::Mux& mux, RouterContext& context);

}  // namespace pb::api
