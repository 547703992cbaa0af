#include "router/api/app_control_api.hpp"

#include "router/http/envelope.hpp"
#include "router/system_info.hpp"

namespace pb::api {

void registerAppControlRoutes(http::Mux& mux, RouterContext& context) {
  mux.handle("/api/apps", [&context](http::Request&, http::ResponseWriter& w) {
    http::writeJSON(w, 0, "ok", context.manager.registry().indexJson());
  });
  mux.handle("/api/system", [&context](http::Request&, http::ResponseWriter& w) {
    http::writeJSON(w, 0, "ok", systemInfo(context));
  });
}

}  // namespace pb::api
