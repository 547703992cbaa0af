// SPDX-License-Identifier: Apache-2.0
#pragma once
// The operator's panel page: one card per installed app, built from its
// registry record, its options (web port and entry path) and the address its
// namespace reports, filled into the page template compiled into the router.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/html_template.hpp"
#include "router/apps/installed_app.hpp"
#include "router/manager/cvpkg_manager.hpp"
#include "router/web/app_origins.hpp"

namespace pb {

// Members default to empty so a card can be written with designated
// initializers naming only what it has.
struct permBadge {
  std::string Class = {};
  std::string Label = {};
};

struct panelApp {
  std::string ID = {};
  std::string Name = {};
  std::string Version = {};
  std::string State = {};
  std::string IP = {};
  int Port = 0;  // 0: no web port
  std::string WebPath = {};
  std::string Unmet = {};
  std::vector<permBadge> PermBadges = {};
  int RuntimeMode = 0;
  // The app's own page port (0: none), and why an installed app has none.
  int OriginPort = 0;
  // Destinations talked to since the app's start; -1 when nothing traces them.
  long long Destinations = -1;
  std::string OriginProblem = {};
};

// One badge per final permission of a known tier, then the signature badge,
// then "host-claim" when the app holds a valid claim.
std::vector<permBadge> permBadges(const InstalledApp& app);

// The card of one app from its record and its options; the address is the
// registry's (the namespace query is the caller's, see collectPanelApps).
panelApp panelAppFor(const std::string& appsDir, const InstalledApp& app);

// Every installed app, in no particular order, with its page origin. The
// records are copied under the registry lock; the option reads and namespace
// queries run afterwards, several apps at a time.
std::vector<panelApp> collectPanelApps(CvpkgManager& manager, const AppOrigins& origins);

struct PanelData {
  std::string Subnet = {};
  std::string Gateway = {};
  std::string BrIP = {};
  int SharedPort = 0;  // where apps without a page port of their own are opened
  std::vector<panelApp> Apps = {};
};

class PanelPage {
 public:
  // Compiles the page template built into the router.
  static Result<PanelPage> load();
  std::string render(const PanelData& data) const;

 private:
  explicit PanelPage(HtmlTemplate page) : page_(std::move(page)) {}
  HtmlTemplate page_;
};

}  // namespace pb
