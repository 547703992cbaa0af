#pragma once
// /web/<id>/ (an app's own web interface behind the panel's login) and the
// root API proxy that sends /api/... calls of such pages to the app whose
// page made them.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

// Registers "/web/", "/api/" and "/api"; the endpoints' exact routes are
// longer matches and keep their paths.
void registerWebProxyRoutes(http::Mux& mux, RouterContext& context);

}  // namespace pb::api
