// SPDX-License-Identifier: Apache-2.0
#include "router/routes.hpp"

#include "router/api/app_control_api.hpp"
#include "router/api/audit_api.hpp"
#include "router/api/debug_terminal_api.hpp"
#include "router/api/export_api.hpp"
#include "router/api/install_api.hpp"
#include "router/api/options_api.hpp"
#include "router/api/panel_api.hpp"
#include "router/api/runtime_api.hpp"
#include "router/api/submission_api.hpp"

namespace pb {

void registerRoutes(http::Mux& mux, const api::AppPages& pages, const PanelPage& panel) {
  // Most modules need only this context; registerPanelRoutes and registerPanelWebRoutes take the
  // whole pages object, which the context is taken from, and the first of them the panel page as
  // well.
  RouterContext& context = pages.context;
  api::registerPanelRoutes(mux, pages, panel);
  api::registerAppControlRoutes(mux, context);
  api::registerInstallRoutes(mux, context);
  api::registerExportRoutes(mux, context);
  api::registerRuntimeRoutes(mux, context);
  api::registerAuditRoutes(mux, context);
  api::registerSubmissionRoutes(mux, context);
  api::registerOptionsRoutes(mux, context);
  api::registerPanelWebRoutes(mux, pages);
  api::registerDebugTerminalRoutes(mux, context);
}

void registerAppRoutes(http::Mux& mux, const api::AppPages& pages) {
  api::registerAppListenerRoutes(mux, pages);
}

}  // namespace pb
