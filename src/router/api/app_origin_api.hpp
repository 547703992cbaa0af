#pragma once
// App pages on their own origin. The panel port hands a browser that opens
// /web/<id>/ over to the app listener with a one-use ticket; the app listener
// serves only the app proxies, behind a session cookie of its own (or the
// panel's credentials, for scripts), and the ticket endpoint that sets it.
// So no app page ever runs where the browser sends the panel's login.

#include "router/context.hpp"
#include "router/http/login_throttle.hpp"
#include "router/http/mux.hpp"
#include "router/web/app_access.hpp"

namespace pb::api {

// The panel port's "/web/", "/api/" and "/api".
void registerPanelWebRoutes(http::Mux& mux, RouterContext& context, AppAccess& access);

// Everything the app listener serves.
// The panel's credentials are checked under the panel's login throttle.
void registerAppListenerRoutes(http::Mux& mux, RouterContext& context, AppAccess& access,
                               http::LoginThrottle& throttle);

}  // namespace pb::api
