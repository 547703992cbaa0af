// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/html_template.hpp"
#include "router/audit/report.hpp"

namespace pb {
namespace {

// The time is the same for each record, so the tests rely on the order of the list and not on
// timestamps.
AuditRec record(std::string cmd, std::vector<std::string> args, std::string result,
                std::string reason, long long exit = 0) {
  AuditRec r;
  r.ts = "2026-01-02T03:04:05.25+08:00";
  r.cmd = std::move(cmd);
  r.args = std::move(args);
  r.result = std::move(result);
  r.reason = std::move(reason);
  r.exit = exit;
  return r;
}

// The level snapshot is what lets the assessment name the tested levels. The result "granted"
// keeps the record out of the restricted operations.
AuditRec startRecord(long long level) {
  AuditRec r = record("/scripts/start.sh", {"netns"}, "granted", "sandbox application start");
  r.type = "start";
  r.testedLevel = level;
  return r;
}

// The name and the version carry tags and quotes that would change the page if they were inserted
// as they are. The net-admin permission also matters: it makes the minimum level for full function
// 1.
InstalledApp hostileApp() {
  InstalledApp a;
  a.ID = "demo";
  a.Name = "<script>alert('x')</script>";
  a.Version = "1.0\"2";
  a.State = kStateRunning;
  a.FinalPerms = {"shell", "net-admin"};
  a.IP = "172.18.50.11";
  a.UID = 1001;
  a.HasHostClaim = true;
  return a;
}

// The search goes on one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const timetext::TimePoint kNow = *timetext::parseRfc3339("2026-03-04T05:06:07Z");

TEST(HtmlEsc, EscapesTheFiveCharactersInOnePass) {
  // An entity that is already in the input is escaped again, "&amp;" to "&amp;amp;". The
  // ampersands made for the other characters are not: replacing "&" after "<" would turn "&lt;"
  // into "&amp;lt;".
  EXPECT_EQ(htmlEsc(R"(a&b<c>d"e'f&amp;)"), "a&amp;b&lt;c&gt;d&quot;e&#39;f&amp;amp;");
  EXPECT_EQ(htmlEsc("中文 plain"), "中文 plain");
}

// Covers how names are looked up and how sections behave. A comment tag ends at the first closing
// braces, so the one in this template stops after the inner v, and the rest, " }}", appears in the
// output.
TEST(HtmlTemplate, SectionsListsAndEscaping) {
  auto t = HtmlTemplate::compile(
      "<p title=\"{{v}}\">{{#items}}[{{name}}/{{v}}]{{/items}}{{^items}}none{{/items}}"
      "{{#flag}}F{{/flag}}{{^flag}}f{{/flag}}{{! ignored {{v}} }}</p>");
  ASSERT_TRUE(t) << t.error().message();
  TemplateData data;
  data.set("v", "\"><b>").set("flag", false);
  // This item has no v of its own and takes the outer one, still escaped. The next item sets v to
  // "inner", which hides the outer value inside that item.
  data.list("items").push_back(TemplateData().set("name", "a&b"));
  data.list("items").push_back(TemplateData().set("name", "c").set("v", "inner"));
  EXPECT_EQ(t->render(data),
            "<p title=\"&quot;&gt;&lt;b&gt;\">[a&amp;b/&quot;&gt;&lt;b&gt;][c/inner]f }}</p>");

  TemplateData empty;
  // Asking for the list creates it empty, which skips the section and prints "none" from the
  // inverted one. An empty v is still a known name and renders as nothing.
  empty.set("v", "").set("flag", true).list("items");
  EXPECT_EQ(t->render(empty), "<p title=\"\">noneF }}</p>");
}

TEST(HtmlTemplate, BadTemplatesAndUnknownNames) {
  // Besides unclosed, crossed and empty tags, the list has the triple braces and the ampersand
  // form. In Mustache these insert text unescaped, and here they must fail to compile.
  for (const char* bad :
       {"{{#a}}x", "{{#a}}x{{/b}}", "{{a", "{{{a}}}", "{{&a}}", "x{{/a}}", "{{}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HtmlTemplate::compile(bad));
  }
  // An unknown name passes compilation, since the data is not known then, and throws on rendering
  // instead of leaving a silent gap.
  auto t = HtmlTemplate::compile("{{missing}}");
  ASSERT_TRUE(t);
  EXPECT_THROW(t->render(TemplateData()), std::logic_error);
}

TEST(AuditReportHtml, EveryInsertedTextIsEscaped) {
  auto rec = record("<img src=x>", {"a&b", "\"q\""}, "faked", "why <not>", 0);
  // Hostile text is placed in the app, a record, the device fields and, below, the version, so the
  // separate insertion points are each tried.
  const auto report =
      buildAuditReport(hostileApp(), {startRecord(2), rec}, {"<gw>", "fw&1", "m'1"}, kNow);
  const std::string page = renderAuditReportHTML(report, "1.2<3>");
  // These two look for raw tags anywhere in the page. The checks that follow make sure the text
  // was escaped and not simply left out.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(
      page.find(
          "<title>Proofbed 审计报告 - &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</title>"),
      std::string::npos);
  EXPECT_NE(page.find("<b>应用：</b>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; (v1.0&quot;2)"),
            std::string::npos);
  EXPECT_NE(page.find("<b>设备 GWID：</b>&lt;gw&gt;"), std::string::npos);
  EXPECT_NE(page.find("<b>固件版本：</b>fw&amp;1 · <b>型号：</b>m&#39;1"), std::string::npos);
  // The arguments are joined with a space and escaped, quotes included.
  EXPECT_NE(page.find("<td class=\"args\">a&amp;b &quot;q&quot;</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"reason\">why &lt;not&gt;</td>"), std::string::npos);
  EXPECT_NE(page.find("由 Proofbed v1.2&lt;3&gt; 生成"), std::string::npos);
}

TEST(AuditReportHtml, InformationAssessmentCountsAndTables) {
  // Five records: two starts, then one blocked, one timeout and one faked operation. The blocked
  // and the faked one make the assessment PARTIAL, although level 2 is above the needed 1.
  const auto report = buildAuditReport(
      hostileApp(),
      {startRecord(0), startRecord(2), record("mkfs", {"/dev/x"}, "blocked", "dangerous", 1),
       record("mkfs", {}, "timeout", "slow", 124), record("reboot", {}, "faked", "pretend")},
      {"GW1", "3.1-", "CX"}, kNow);
  const std::string page = renderAuditReportHTML(report, "0.9");

  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<b>权限：</b>shell, net-admin"), std::string::npos);
  EXPECT_NE(page.find("<b>分配 IP：</b>172.18.50.11 · <b>UID：</b>1001"), std::string::npos);
  EXPECT_NE(page.find("<b>host-claim：</b>true"), std::string::npos);
  EXPECT_NE(page.find("<b>报告时间：</b>2026-03-04T05:06:07Z"), std::string::npos);
  EXPECT_NE(page.find("<b>结论：</b>PARTIAL · <b>置信度：</b>medium"), std::string::npos);
  EXPECT_NE(
      page.find("<b>实测等级：</b>[0 2] · <b>最低启动等级：</b>L0 · <b>最低完整功能等级：</b>L1"),
      std::string::npos);
  EXPECT_NE(page.find("<b>需要复测：</b>false"), std::string::npos);
  // The timeout is missing from this sentence: it is neither BLOCKED nor FAKED.
  EXPECT_NE(page.find("<li>存在 1 条 BLOCKED 和 1 条 FAKED；应用可能启动但功能不完整</li>"),
            std::string::npos);

  // Five boxes, then the chart, then the warning, in that order.
  const size_t boxes = page.find("<div class=\"stats\">");
  const size_t chart = page.find("<svg");
  const size_t warning = page.find("<div class=\"warning\">");
  // These stop the test if a part is missing. The value npos is the largest size_t, so a lost
  // warning would otherwise pass the check that it comes after the chart.
  ASSERT_NE(boxes, std::string::npos);
  ASSERT_NE(chart, std::string::npos);
  ASSERT_NE(warning, std::string::npos);
  EXPECT_LT(boxes, chart);
  EXPECT_LT(chart, warning);
  EXPECT_EQ(countOf(page, "class=\"stat-box s-"), 5u);
  // The single "other" is the timeout, which has no box of its own.
  EXPECT_NE(page.find("<div class=\"stat-box s-other\"><div class=\"stat-num\">1</div>"),
            std::string::npos);
  // The total of 2 is the sum of one faked and one blocked operation.
  EXPECT_NE(page.find("⚠ 此应用尝试了 2 次受限操作（被伪装成功 1 次，硬拦截 1 次）。"),
            std::string::npos);
  EXPECT_EQ(countOf(page, "<rect class=\"b-"), 5u);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // The first address from the chart onwards must be the SVG namespace name, which is an
  // identifier and is not fetched.
  EXPECT_EQ(page.find("http://", chart), page.find("http://www.w3.org/2000/svg", chart));

  // The timeout counts towards the total only, and keeps its own label class.
  EXPECT_NE(
      page.find("<tr><td><code>mkfs</code></td><td class=\"num\">0</td><td class=\"num\">0</td>"
                "<td class=\"num\">1</td><td class=\"num\">0</td><td class=\"num\">2</td></tr>"),
      std::string::npos);
  EXPECT_NE(page.find("<span class=\"tag t-timeout\">timeout</span></td><td class=\"reason\">slow "
                      "(exit=124)</td>"),
            std::string::npos);
  // An exit code of 0 adds nothing to the reason, while the 124 above is shown in brackets after
  // it.
  EXPECT_NE(page.find("<td class=\"reason\">pretend</td>"), std::string::npos);
  EXPECT_NE(page.find("<h2>完整记录（5 条）</h2>"), std::string::npos);
}

// A log with one executed command has no restricted operation, so the warning must be absent. With
// no start record the levels print as an empty list, and the minimum appears as the raw -1.
TEST(AuditReportHtml, NoWarningWithoutRestrictedOperationsAndEmptyLevels) {
  InstalledApp app = hostileApp();
  app.HasHostClaim = false;
  const auto report = buildAuditReport(app, {record("ip", {"addr"}, "executed", "ok")}, {}, kNow);
  const std::string page = renderAuditReportHTML(report, "0.9");
  EXPECT_EQ(page.find("class=\"warning\""), std::string::npos);
  EXPECT_NE(page.find("<b>实测等级：</b>[] · <b>最低启动等级：</b>L-1"), std::string::npos);
  EXPECT_NE(page.find("<b>host-claim：</b>false"), std::string::npos);
  // Bars scale to the largest count; empty ones have no width.
  EXPECT_NE(page.find("<rect class=\"b-executed\" x=\"120\" y=\"32\" width=\"400\""),
            std::string::npos);
  // The largest count here is 1, for executed, which gets the full width of 400. Faked has 0 of 1,
  // but its bar is still drawn, in its own row above.
  EXPECT_NE(page.find("<rect class=\"b-faked\" x=\"120\" y=\"6\" width=\"0\""), std::string::npos);
}

}  // namespace
}  // namespace pb
