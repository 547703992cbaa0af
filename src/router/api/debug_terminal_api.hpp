// SPDX-License-Identifier: Apache-2.0
#pragma once
// The debug terminal: /api/debug-open and /api/debug-close (POST only: they
// start and kill a process), and /ttyd/<id>/, the proxy to the terminal
// server that adds the app's id as the header it requires.

#include "router/context.hpp"
#include "router/http/mux.hpp"

namespace pb::api {

void registerDebugTerminalRoutes(http::Mux& mux, RouterContext& context);

}  // namespace pb::api
