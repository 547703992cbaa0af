// SPDX-License-Identifier: Apache-2.0
#pragma once
// App pages on origins of their own. The panel port hands a browser that
// opens /web/<id>/ over to the app's own port with a one-use ticket; that
// port serves the app at its root, behind a session cookie valid there only
// (or the panel's credentials, for scripts), and the ticket endpoint that
// sets it. The shared app port does the same under /web/<id>/ for apps that
// have no port of their own, and sends a browser on to the own port of every
// other app. So no app page ever runs where the browser sends the panel's
// login, nor where another app's session counts.

#include <string>

#include "router/context.hpp"
#include "router/http/login_throttle.hpp"
#include "router/http/mux.hpp"
#include "router/http/server.hpp"
#include "router/web/app_access.hpp"
#include "router/web/app_origins.hpp"

namespace pb::api {

// What the app page handlers of every port share.
struct AppPages {
  RouterContext& context;
  AppAccess& access;
  const AppOrigins& origins;
  // The panel's credentials are checked under the panel's login throttle.
  http::LoginThrottle& throttle;
  int sharedPort;
};

// The panel port's "/web/", "/api/" and "/api".
void registerPanelWebRoutes(http::Mux& mux, const AppPages& pages);

// Everything the shared app port serves.
void registerAppListenerRoutes(http::Mux& mux, const AppPages& pages);

// What every app page port puts around its routes: changes, and reads that
// are no top-level navigation, from pages of other origins are refused, and
// every answer carries the isolation fields of browser_guards.hpp.
http::Handler guardAppPort(const Settings& settings, http::Handler next);

// Opens an app's own port: "0.0.0.0:<port>" serving that app behind
// guardAppPort.
OpenAppListener appOriginListeners(RouterContext& context, AppAccess& access,
                                   http::LoginThrottle& throttle, http::ServerOptions options);

}  // namespace pb::api
