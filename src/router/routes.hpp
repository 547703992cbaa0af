#pragma once
// The route table of the router, wrapped in the authentication check.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb {

void registerRoutes(http::Mux& mux, RouterContext& context);

}  // namespace pb
