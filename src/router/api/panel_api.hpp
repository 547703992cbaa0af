#pragma once
// The panel page at "/" and its icon at /favicon.svg; every other path that
// falls through to the page is 404.

#include "router/context.hpp"
#include "router/http/mux.hpp"
#include "router/web/panel_page.hpp"

namespace pb::api {

void registerPanelRoutes(http::Mux& mux, RouterContext& context, const PanelPage& page);

}  // namespace pb::api
