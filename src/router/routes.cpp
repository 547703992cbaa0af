#include "router/routes.hpp"

#include "router/api/app_control_api.hpp"
#include "router/api/export_api.hpp"
#include "router/api/install_api.hpp"
#include "router/api/panel_api.hpp"
#include "router/api/runtime_api.hpp"

namespace pb {

void registerRoutes(http::Mux& mux, RouterContext& context) {
  api::registerPanelRoutes(mux, context);
  api::registerAppControlRoutes(mux, context);
  api::registerInstallRoutes(mux, context);
  api::registerExportRoutes(mux, context);
  api::registerRuntimeRoutes(mux, context);
}

}  // namespace pb
