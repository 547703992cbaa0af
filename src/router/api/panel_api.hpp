// SPDX-License-Identifier: Apache-2.0
#pragma once
// The panel page at "/" and its icon at /favicon.svg; every other path that
// falls through to the page is 404.

#include "router/api/app_origin_api.hpp"
#include "router/http/mux.hpp"
#include "router/web/panel_page.hpp"

namespace pb::api {

// Each card shows where the app's pages are served (AppPages).
void registerPanelRoutes(http::Mux& mux, const AppPages& pages, const PanelPage& page);

}  // namespace pb::api
