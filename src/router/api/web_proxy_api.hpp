// SPDX-License-Identifier: Apache-2.0
#pragma once
// The app web proxies. Every app page port serves its app at the root: the
// app's own origin. /web/<id>/ (an app's own web interface under a prefix)
// and the root API proxy that sends /api/... calls of such pages to the app
// whose page made them serve the panel port, for scripts, with answers a
// browser will not run as the panel, and the shared app port, for apps that
// have no port of their own.

#include <string>

#include "router/context.hpp"
#include "router/http/request.hpp"
#include "router/http/response.hpp"

namespace pb::api {

enum class WebProxySide {
  // Answers carry a sandbox policy: whatever an app returns must not run
  // with the panel's origin.
  Panel,
  // The shared app port: pages run as they are, on an origin that holds
  // nothing of the panel's.
  SharedAppPort,
};

void handleAppWebProxy(RouterContext& context, WebProxySide side, http::Request& r,
                       http::ResponseWriter& w);
void handleAppRootAPIProxy(RouterContext& context, WebProxySide side, http::Request& r,
                           http::ResponseWriter& w);
// The app's own port: every request goes to the app as it came.
void handleAppOriginProxy(RouterContext& context, const std::string& appID, http::Request& r,
                          http::ResponseWriter& w);

}  // namespace pb::api
