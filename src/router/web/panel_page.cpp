// SPDX-License-Identifier: Apache-2.0
#include "router/web/panel_page.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/parallel.hpp"
#include "common/permissions.hpp"
#include "router/assets/panel_html.hpp"
#include "router/web/web_proxy.hpp"

namespace pb {

namespace {

// Each app costs a few file reads and a namespace query; a few apps at a
// time keep a page with many apps quick without a thread per app.
constexpr size_t kConcurrentApps = 8;

// Gives the full class list, "badge" included. The return after the switch covers a value outside
// the three tiers, which gets a plain badge.
const char* tierBadgeClass(PermissionTier tier) {
  switch (tier) {
    case PermissionTier::Basic:
      return "badge badge-basic";
    case PermissionTier::Network:
      return "badge badge-net";
    case PermissionTier::Host:
      return "badge badge-host";
  }
  return "badge";
}

// Returns the modifier class alone, without the leading "badge" that tierBadgeClass includes.
// Levels other than 1 and 2 count as basic.
const char* runtimeBadgeClass(int level) {
  if (level == 2) return "badge-host";
  if (level == 1) return "badge-net";
  return "badge-basic";
}

// Flattens a card into the named values the page template is filled with. The names are plain
// strings the compiler cannot check, so renaming one here means renaming it in the template as
// well.
TemplateData appData(const panelApp& app) {
  TemplateData d;
  // Conditions are worked out here as flags of their own. Destinations of -1 gives Traced false,
  // while 0 gives Traced true with a count of zero. Startable is true for every state other than
  // running and failed, an empty or unknown one included.
  d.set("ID", app.ID)
      .set("Name", app.Name)
      .set("Version", app.Version)
      .set("State", app.State)
      .set("IP", app.IP)
      .set("Port", app.Port)
      .set("HasPort", app.Port != 0)
      .set("WebPath", app.WebPath)
      .set("Unmet", app.Unmet)
      .set("RuntimeMode", app.RuntimeMode)
      .set("OriginPort", app.OriginPort)
      .set("HasOrigin", app.OriginPort != 0)
      .set("Traced", app.Destinations >= 0)
      .set("Destinations", app.Destinations)
      .set("OriginProblem", app.OriginProblem)
      .set("RuntimeClass", runtimeBadgeClass(app.RuntimeMode))
      .set("RunsOnHost", app.RuntimeMode == 2)
      .set("Running", app.State == kStateRunning)
      .set("Failed", app.State == kStateFailed)
      .set("Startable", app.State != kStateRunning && app.State != kStateFailed);
  auto& badges = d.list("PermBadges");
  for (const auto& badge : app.PermBadges) {
    TemplateData b;
    b.set("Class", badge.Class).set("Label", badge.Label);
    badges.push_back(std::move(b));
  }
  return d;
}

}  // namespace

std::vector<permBadge> permBadges(const InstalledApp& app) {
  std::vector<permBadge> badges;
  for (const auto& permission : app.FinalPerms) {
    // A permission without a tier gets no badge, so the card can show fewer permissions than the
    // record holds.
    if (const auto tier = permissionTier(permission)) {
      badges.push_back({tierBadgeClass(*tier), permission});
    }
  }
  // Any status other than these two words, the empty one included, is shown as unsigned.
  if (app.ManifestSignatureStatus == "valid") {
    badges.push_back({"badge badge-basic", "签名有效"});
  } else if (app.ManifestSignatureStatus == "invalid") {
    badges.push_back({"badge badge-host", "签名无效"});
  } else {
    badges.push_back({"badge", "未签名"});
  }
  if (app.HasHostClaim) badges.push_back({"badge badge-host", "host-claim"});
  return badges;
}

// Leaves the origin fields and Destinations at their defaults: collectPanelApps fills in the
// origin, and Destinations stays at -1, meaning untraced, unless a caller sets it.
panelApp panelAppFor(const std::string& appsDir, const InstalledApp& app) {
  const AppWebConfig web = appWebConfig(appsDir, app);
  // Only the native package layout takes its web port from the options.
  int port = app.NativeLayout ? web.port : app.Port;
  // An option can set the port to 0, and the recorded one is then shown. With 8080 recorded and an
  // option of 9090, a native package shows 9090 and any other layout 8080.
  if (port == 0) port = app.Port;
  return panelApp{.ID = app.ID,
                  .Name = app.Name,
                  .Version = app.Version,
                  .State = app.State,
                  .IP = app.IP,
                  .Port = port,
                  .WebPath = web.path,
                  .Unmet = fmt::format("{}", fmt::join(app.UnmetPerms, ", ")),
                  .PermBadges = permBadges(app),
                  .RuntimeMode = app.RuntimeMode};
}

// Works on copies, so the registry lock is not held during the slow file reads and namespace
// queries. An app stopped or removed meanwhile still appears as it was when copied.
std::vector<panelApp> collectPanelApps(CvpkgManager& manager, const AppOrigins& origins) {
  std::vector<InstalledApp> records = manager.registry().locked([](auto& index, auto&) {
    std::vector<InstalledApp> copies;
    copies.reserve(index.size());
    for (const auto& [id, app] : index) copies.push_back(app);
    return copies;
  });
  // Sized before the workers start: each writes only the element of its own index, so they need no
  // lock, and the vector must not grow while they run.
  std::vector<panelApp> apps(records.size());
  forEachConcurrently(records.size(), kConcurrentApps, [&](size_t i) {
    apps[i] = panelAppFor(manager.appsDir(), records[i]);
    // An empty answer, as for an app whose namespace cannot be read, leaves the registry's address
    // on the card.
    if (std::string ip = lookupAppIP(records[i].ID); !ip.empty()) apps[i].IP = std::move(ip);
    // find takes the lock of the origins itself, so workers can call it at the same time.
    AppOrigin origin = origins.find(records[i].ID);
    apps[i].OriginPort = origin.port;
    apps[i].OriginProblem = std::move(origin.problem);
  });
  return apps;
}

// A template that does not compile is reported here, so a PanelPage that exists holds a compiled
// one and render has no error to return.
Result<PanelPage> PanelPage::load() {
  auto page = HtmlTemplate::compile(assets::kPanelHtml);
  if (!page) return std::unexpected(page.error().wrap("panel page template"));
  return PanelPage(std::move(*page));
}

// Builds new template data on each call and changes no member. AppCount is taken from the same
// list as the cards, so the two agree.
std::string PanelPage::render(const PanelData& data) const {
  TemplateData d;
  d.set("Subnet", data.Subnet)
      .set("Gateway", data.Gateway)
      .set("BrIP", data.BrIP)
      .set("SharedPort", data.SharedPort)
      .set("AppCount", static_cast<long long>(data.Apps.size()));
  auto& apps = d.list("Apps");
  for (const auto& app : data.Apps) apps.push_back(appData(app));
  return page_.render(d);
}

}  // namespace pb
