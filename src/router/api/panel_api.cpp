#include "router/api/panel_api.hpp"

#include "router/assets/favicon_svg.hpp"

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
  // The page names it, so the browser asks for nothing at /favicon.ico.
  mux.handle("/favicon.svg", [](http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "image/svg+xml");
    w.header().set("Cache-Control", "max-age=86400");
    w.writeHeader(200);
    (void)w.write(assets::kPanelIcon);
  });
}

}  // namespace pb::api
