// SPDX-License-Identifier: Apache-2.0
#pragma once
// The route tables of the router's panel port and shared app port; each
// app's own port has its table in api/app_origin_api.

#include "router/api/app_origin_api.hpp"
#include "router/http/mux.hpp"
#include "router/web/panel_page.hpp"

namespace pb {

// The panel port: panel, API, terminal and the app proxies for scripts.
void registerRoutes(http::Mux& mux, const api::AppPages& pages, const PanelPage& panel);

// The shared app port: pages of apps without a port of their own.
void registerAppRoutes(http::Mux& mux, const api::AppPages& pages);

}  // namespace pb
