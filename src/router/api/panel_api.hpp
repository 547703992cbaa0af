#pragma once
// The panel page at "/"; every other path that falls through to it is 404.

#include "router/context.hpp"
#include "router/http/mux.hpp"
#include "router/web/panel_page.hpp"

namespace pb::api {

void registerPanelRoutes(http::Mux& mux, RouterContext& context, const PanelPage& page);

}  // namespace pb::api
