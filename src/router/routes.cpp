#include "router/routes.hpp"

#include "router/api/app_control_api.hpp"
#include "router/api/audit_api.hpp"
#include "router/api/export_api.hpp"
#include "router/api/install_api.hpp"
#include "router/api/options_api.hpp"
#include "router/api/panel_api.hpp"
#include "router/api/runtime_api.hpp"
#include "router/api/submission_api.hpp"
#include "router/api/web_proxy_api.hpp"

namespace pb {

void registerRoutes(http::Mux& mux, RouterContext& context) {
  api::registerPanelRoutes(mux, context);
  api::registerAppControlRoutes(mux, context);
  api::registerInstallRoutes(mux, context);
  api::registerExportRoutes(mux, context);
  api::registerRuntimeRoutes(mux, context);
  api::registerAuditRoutes(mux, context);
  api::registerSubmissionRoutes(mux, context);
  api::registerOptionsRoutes(mux, context);
  api::registerWebProxyRoutes(mux, context);
}

}  // namespace pb
