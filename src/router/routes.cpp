#include "router/routes.hpp"

#include "router/api/app_control_api.hpp"
#include "router/api/panel_api.hpp"

namespace pb {

void registerRoutes(http::Mux& mux, RouterContext& context) {
  api::registerPanelRoutes(mux, context);
  api::registerAppControlRoutes(mux, context);
}

}  // namespace pb
