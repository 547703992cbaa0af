// SPDX-License-Identifier: Apache-2.0
#pragma once
// Bringing packages onto the router: upload and remote download.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerInstallRoutes(http::Mux& mux, RouterContext& context);

}  // namespace pb::api
