// SPDX-License-Identifier: Apache-2.0
#pragma once
// Endpoints that list apps and report on the router.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerAppControlRoutes(http::Mux& mux, RouterContext& context);

}  // namespace pb::api
