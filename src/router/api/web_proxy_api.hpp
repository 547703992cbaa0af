#pragma once
// /web/<id>/ (an app's own web interface) and the root API proxy that sends
// /api/... calls of such pages to the app whose page made them. Both ports
// serve them: the app listener as the app's own origin, the panel port for
// scripts, with answers a browser will not run as the panel.

#include "router/context.hpp"
#include "router/http/request.hpp"
#include "router/http/response.hpp"

namespace pb::api {

enum class WebProxySide {
  // Answers carry a sandbox policy: whatever an app returns must not run
  // with the panel's origin.
  Panel,
  // The app listener: pages run as they are, on an origin that holds
  // nothing of the panel's.
  AppListener,
};

void handleAppWebProxy(RouterContext& context, WebProxySide side, http::Request& r,
                       http::ResponseWriter& w);
void handleAppRootAPIProxy(RouterContext& context, WebProxySide side, http::Request& r,
                           http::ResponseWriter& w);

}  // namespace pb::api
