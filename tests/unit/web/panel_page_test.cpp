// SPDX-License-Identifier: Apache-2.0
#include "router/web/panel_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace pb {
namespace {

// Tests the panel from app records to finished HTML: permBadges and panelAppFor turn an
// InstalledApp into badges and card data, and PanelPage renders cards into the page. Helpers build
// a record, write its option.json into a temporary apps directory and cut one card out of the
// HTML. The rendering tests look for Chinese labels and exact fragments, so rewording the template
// or reordering attributes can break them. The last test fills a card with markup and script and
// checks the escaping for each place it lands in.
InstalledApp app(std::string id, std::string state) {
  InstalledApp a;
  a.ID = std::move(id);
  a.Name = a.ID + " app";
  a.Version = "1.0";
  a.State = std::move(state);
  a.IP = "172.18.50.11";
  return a;
}

// For the records made by app() the file is ID/v1.0/app/option.json below appsDir. It has to lie
// where panelAppFor looks, or a test would see only the fallback values. A second call replaces
// the file, which the port 0 case relies on.
void writeOptions(const std::string& appsDir, const InstalledApp& a, const std::string& json) {
  const std::string dir = appsDir + "/" + a.ID + "/v" + a.Version + "/app";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/option.json") << json;
}

TEST(PanelPage, BadgesFollowTiersSignatureAndClaim) {
  InstalledApp a = app("demo", kStateInstalled);
  // The unknown permission gets no badge: two permissions, the signature and the claim make the
  // four expected below.
  a.FinalPerms = {"net-admin", "no-such-permission", "shell"};
  a.ManifestSignatureStatus = "valid";
  a.HasHostClaim = true;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& b : permBadges(a)) got.emplace_back(b.Class, b.Label);
  // The order counts as well: permissions as listed, then the signature, then the host claim.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"badge badge-net", "net-admin"},
      {"badge badge-basic", "shell"},
      {"badge badge-basic", "签名有效"},
      {"badge badge-host", "host-claim"}};
  EXPECT_EQ(got, want);

  // An empty status reads as unsigned. With permissions and claim cleared, the signature badge
  // alone is left, so even a bare record shows one.
  for (const auto& [status, cls, label] :
       {std::tuple{"invalid", "badge badge-host", "签名无效"},
        std::tuple{"unsigned", "badge", "未签名"}, std::tuple{"", "badge", "未签名"}}) {
    a.FinalPerms.clear();
    a.HasHostClaim = false;
    a.ManifestSignatureStatus = status;
    const auto badges = permBadges(a);
    ASSERT_EQ(badges.size(), 1u);
    EXPECT_EQ(badges[0].Class, cls);
    EXPECT_EQ(badges[0].Label, label);
  }
}

TEST(PanelPage, WebPortComesFromOptionsOnlyForTheNativeLayout) {
  pbtest::TempDir apps;
  InstalledApp a = app("native", kStateRunning);
  a.Port = 8080;
  a.UnmetPerms = {"root", "kmod"};
  // Three ports compete, each with its own number, so the result tells its source: APP_PORT_WEB
  // wins over PORT though it is listed later, and its string "9100" is read as a number.
  writeOptions(apps.path(), a,
               R"([{"attrname":"PORT","default":9000},{"attrname":"APP_PORT_WEB","default":"9100"},
                   {"attrname":"APP_WEB_LOGIN_URI","default":"/ui/login?next=/"}])");
  a.NativeLayout = true;
  panelApp card = panelAppFor(apps.path(), a);
  EXPECT_EQ(card.Port, 9100);
  EXPECT_EQ(card.WebPath, "/ui/login?next=/");
  EXPECT_EQ(card.Unmet, "root, kmod");

  // The options file is still in place, so 8080 shows that its ports are ignored outside the
  // native layout.
  a.NativeLayout = false;
  EXPECT_EQ(panelAppFor(apps.path(), a).Port, 8080);

  // A web port option of 0 falls back to the registry's port.
  a.NativeLayout = true;
  writeOptions(apps.path(), a, R"([{"attrname":"PORT","default":0}])");
  EXPECT_EQ(panelAppFor(apps.path(), a).Port, 8080);

  // Without options: the registry port and the root path.
  InstalledApp plain = app("plain", kStateStopped);
  card = panelAppFor(apps.path(), plain);
  EXPECT_EQ(card.Port, 0);
  EXPECT_EQ(card.WebPath, "/");
  EXPECT_EQ(card.Unmet, "");
}

// The part of the page between two markers, for looking at one card.
std::string between(const std::string& page, const std::string& from, const std::string& to) {
  // A missing start marker gives an empty string, on which every check for absent text would pass;
  // that is why each card is also checked for something it must contain.
  const size_t start = page.find(from);
  if (start == std::string::npos) return "";
  // If the end marker is missing, the length becomes npos - start, which substr cuts to the rest
  // of the page.
  return page.substr(start, page.find(to, start) - start);
}

TEST(PanelPage, CardsShowTheActionsOfTheirState) {
  auto page = PanelPage::load();
  ASSERT_TRUE(page) << page.error().message();
  panelApp running{.ID = "web",
                   .Name = "Web",
                   .State = kStateRunning,
                   .Port = 8080,
                   .WebPath = "/ui/",
                   .OriginPort = 7612};
  // Port is left unset here, and the card then offers no open button even though the app is
  // running.
  panelApp headless{.ID = "quiet", .Name = "Quiet", .State = kStateRunning, .RuntimeMode = 2};
  panelApp failed{.ID = "broken", .Name = "Broken", .State = kStateFailed, .RuntimeMode = 1};
  panelApp stopped{.ID = "idle",
                   .Name = "Idle",
                   .State = kStateStopped,
                   .OriginProblem = "listen tcp 0.0.0.0:7615: bind: address already in use"};
  const std::string html = page->render({.Subnet = "172.18.50.0/24",
                                         .Gateway = "172.18.50.1",
                                         .SharedPort = 7601,
                                         .Apps = {running, headless, failed, stopped}});
  EXPECT_NE(html.find("<html lang=\"zh\">"), std::string::npos);
  EXPECT_NE(html.find("已安装应用 (4)"), std::string::npos);
  EXPECT_NE(html.find("网段 172.18.50.0/24 · 网关 172.18.50.1 · "), std::string::npos);

  // The cut ends at the first uninstall label after the card's marker, so whatever follows that
  // label in a card is not looked at.
  const std::string web = between(html, "data-app=\"web\"", "卸载");
  // The link is "/web/", the ID and WebPath joined: "web" and "/ui/" give /web/web/ui/. It stays
  // on the shared prefix although this app has its own port 7612.
  EXPECT_NE(web.find(R"(href="/web/web/ui/")"), std::string::npos);
  // The angle brackets make the search match a whole label, not the same word inside a longer
  // text.
  EXPECT_NE(web.find(">停止<"), std::string::npos);
  EXPECT_EQ(web.find(">启动<"), std::string::npos);
  EXPECT_EQ(web.find("L2监控"), std::string::npos);
  EXPECT_NE(web.find(">页面端口 7612<"), std::string::npos);
  EXPECT_EQ(web.find("origin-warning"), std::string::npos);

  const std::string quiet = between(html, "data-app=\"quiet\"", "卸载");
  EXPECT_EQ(quiet.find(">打开<"), std::string::npos);
  EXPECT_NE(quiet.find("L2监控"), std::string::npos);
  EXPECT_NE(quiet.find("badge badge-host\">运行 L2"), std::string::npos);

  const std::string broken = between(html, "data-app=\"broken\"", "卸载");
  EXPECT_NE(broken.find("启动失败"), std::string::npos);
  EXPECT_NE(broken.find(">重试<"), std::string::npos);
  EXPECT_EQ(broken.find(">启动<"), std::string::npos);
  EXPECT_NE(broken.find("badge badge-net\">运行 L1"), std::string::npos);

  const std::string idle = between(html, "data-app=\"idle\"", "卸载");
  EXPECT_NE(idle.find(">启动<"), std::string::npos);
  EXPECT_EQ(idle.find(">停止<"), std::string::npos);
  // RuntimeMode was not set for this app, which shows as L0.
  EXPECT_NE(idle.find("badge badge-basic\">运行 L0"), std::string::npos);
  // An app whose port another program holds says so, and where it opens instead.
  EXPECT_EQ(idle.find("页面端口 "), std::string::npos);
  EXPECT_NE(idle.find("页面无独立端口（listen tcp 0.0.0.0:7615: bind: address already in use），"
                      "改经共享端口 7601 打开"),
            std::string::npos);

  const std::string empty = page->render({});
  EXPECT_NE(empty.find("还没有安装应用"), std::string::npos);
  EXPECT_NE(empty.find("已安装应用 (0)"), std::string::npos);
}

TEST(PanelPage, HostileValuesStayData) {
  auto page = PanelPage::load();
  ASSERT_TRUE(page) << page.error().message();
  // The values try to break out of where they land: the ID out of a script string and two URLs,
  // the name out of text, WebPath out of an href.
  panelApp evil{.ID = "x');alert(1);//",
                .Name = "<img src=x onerror=alert(1)>\"'",
                .Version = "1<u>",
                .State = kStateRunning,
                .IP = "1.2.3.4",
                .Port = 80,
                .WebPath = "/\"><script>",
                .Unmet = "<em>"};
  const std::string html = page->render({.Apps = {evil}});
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<u>"), std::string::npos);
  EXPECT_EQ(html.find("<em>"), std::string::npos);
  // First and last match coincide only when there is at most one, so a second script tag let in
  // through WebPath fails here.
  EXPECT_EQ(html.find("<script"), html.rfind("<script"));  // only the page's own
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;"), std::string::npos);
  EXPECT_NE(html.find(R"js(onclick="appAction(this, 'stop', &quot;x\u0027);alert(1);//&quot;)")js"),
            std::string::npos);
  EXPECT_NE(html.find(R"(href="/web/x%27%29;alert%281%29;///%22%3E%3Cscript%3E")"),
            std::string::npos);
  // As a query value the same ID has its semicolons and slashes escaped too, as %3B and %2F; in
  // the path above they stay.
  EXPECT_NE(html.find(R"(/api/export-submission?app=x%27%29%3Balert%281%29%3B%2F%2F")"),
            std::string::npos);
}

}  // namespace
}  // namespace pb
