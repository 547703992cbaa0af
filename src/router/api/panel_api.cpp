#include "router/api/panel_api.hpp"

namespace pb::api {

namespace {

void handlePanel(RouterContext& context, const PanelPage& page, http::Request& r,
                 http::ResponseWriter& w) {
  if (r.path() != "/") return http::writeNotFound(w);
  const PanelData data{.Subnet = context.network.Subnet(),
                       .Gateway = context.network.Gateway(),
                       .BrIP = context.network.BridgeIP(),
                       .Apps = collectPanelApps(context.manager)};
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(page.render(data));
}

}  // namespace

void registerPanelRoutes(http::Mux& mux, RouterContext& context, const PanelPage& page) {
  mux.handle("/", [&context, &page](http::Request& r, http::ResponseWriter& w) {
    handlePanel(context, page, r, w);
  });
}

}  // namespace pb::api
