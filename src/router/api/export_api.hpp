// SPDX-License-Identifier: Apache-2.0
#pragma once
// Downloads of an installed app: the delivery package.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerExportRoutes(http::Mux& mux, RouterContext& context);

}  // namespace pb::api
