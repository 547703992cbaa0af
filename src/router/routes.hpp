#pragma once
// The route tables of the router's two ports.

#include "router/context.hpp"
#include "router/http/login_throttle.hpp"
#include "router/http/mux.hpp"
#include "router/web/app_access.hpp"
#include "router/web/panel_page.hpp"

namespace pb {

// The panel port: panel, API, terminal and the app proxies for scripts.
void registerRoutes(http::Mux& mux, RouterContext& context, AppAccess& appAccess,
                    const PanelPage& panel);

// The app listener: app pages on an origin of their own.
void registerAppRoutes(http::Mux& mux, RouterContext& context, AppAccess& appAccess,
                       http::LoginThrottle& loginThrottle);

}  // namespace pb
