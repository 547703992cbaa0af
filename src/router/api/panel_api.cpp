#include "router/api/panel_api.hpp"

namespace pb::api {

void registerPanelRoutes(http::Mux& mux, RouterContext&) {
  mux.handle("/", [](http::Request&, http::ResponseWriter& w) { http::writeNotFound(w); });
}

}  // namespace pb::api
