#include "router/routes.hpp"

#include "router/api/app_control_api.hpp"
#include "router/api/app_origin_api.hpp"
#include "router/api/audit_api.hpp"
#include "router/api/debug_terminal_api.hpp"
#include "router/api/export_api.hpp"
#include "router/api/install_api.hpp"
#include "router/api/options_api.hpp"
#include "router/api/panel_api.hpp"
#include "router/api/runtime_api.hpp"
#include "router/api/submission_api.hpp"

namespace pb {

void registerRoutes(http::Mux& mux, RouterContext& context, AppAccess& appAccess,
                    const PanelPage& panel) {
  api::registerPanelRoutes(mux, context, panel);
  api::registerAppControlRoutes(mux, context);
  api::registerInstallRoutes(mux, context);
  api::registerExportRoutes(mux, context);
  api::registerRuntimeRoutes(mux, context);
  api::registerAuditRoutes(mux, context);
  api::registerSubmissionRoutes(mux, context);
  api::registerOptionsRoutes(mux, context);
  api::registerPanelWebRoutes(mux, context, appAccess);
  api::registerDebugTerminalRoutes(mux, context);
}

void registerAppRoutes(http::Mux& mux, RouterContext& context, AppAccess& appAccess,
                       http::LoginThrottle& loginThrottle) {
  api::registerAppListenerRoutes(mux, context, appAccess, loginThrottle);
}

}  // namespace pb
