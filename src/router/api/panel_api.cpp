// SPDX-License-Identifier: Apache-2.0
#include "router/api/panel_api.hpp"

#include "router/assets/favicon_svg.hpp"

namespace pb::api {

namespace {

void handlePanel(const AppPages& pages, const PanelPage& page, http::Request& r,
                 http::ResponseWriter& w) {
  if (r.path() != "/") return http::writeNotFound(w);
  RouterContext& context = pages.context;
  PanelData data{.Subnet = context.network.Subnet(),
                 .Gateway = context.network.Gateway(),
                 .BrIP = context.network.BridgeIP(),
                 .SharedPort = pages.sharedPort,
                 .Apps = collectPanelApps(context.manager, pages.origins)};
  if (context.networkTrace) {
    for (auto& app : data.Apps) {
      app.Destinations =
          static_cast<long long>(context.networkTrace->recorder().destinations(app.ID));
    }
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(page.render(data));
}

}  // namespace

void registerPanelRoutes(http::Mux& mux, const AppPages& pages, const PanelPage& page) {
  // The handler keeps references to `pages` and `page`, so both must outlive the mux.
  mux.handle("/", [&pages, &page](http::Request& r, http::ResponseWriter& w) {
    handlePanel(pages, page, r, w);
  });
  // The page names it, so the browser asks for nothing at /favicon.ico.
  mux.handle("/favicon.svg",
             [](http::Request&, http::ResponseWriter& w) {
               w.header().set("Content-Type", "image/svg+xml");
               w.header().set("Cache-Control", "max-age=86400");
               w.writeHeader(200);
               (void)w.write(assets::kPanelIcon);
             },
             {.quick = true});
}

}  // namespace pb::api
