// SPDX-License-Identifier: Apache-2.0
#pragma once
// The submission bundle download.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerSubmissionRoutes(http::Mux& mux, RouterContext& context);

}  // namespace pb::api
