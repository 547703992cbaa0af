#pragma once
// The panel page at "/"; every other path that falls through to it is 404.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerPanelRoutes(http::Mux& mux, RouterContext& context);

}  // namespace pb::api
