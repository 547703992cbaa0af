// SPDX-License-Identifier: Apache-2.0
#include "router/web/web_proxy.hpp"

#include <gtest/gtest.h>

#include "router/http/proxy_rules.hpp"

namespace pb {
namespace {

// Tests the rewriting that lets an app written for the root of a host work below /web/ and its ID.
// rewriteAppPage adjusts the HTML, webAppID and stripWebPrefix take request paths apart,
// prefixLocation adjusts redirects, and urlPath gets the decoded path out of a Referer. All are
// string functions checked by input and result, with no server running.
TEST(WebProxyRewrite, PageTable) {
  struct Case {
    const char* name;
    const char* page;
    const char* forwardedPath;
    const char* want;
  };
  // A base element steers only relative URLs; those starting with a slash ignore its path, so they
  // are prefixed one by one. Browsers honour the first base, so adding one before the page's own
  // would override it. The dashboard script goes in before the closing head tag, and without that
  // tag the page stays as it was.
  const Case cases[] = {
      {"base after head, attributes prefixed",
       R"(<html><head><script src="/x.js"></script></head><a href="/b">)", "/",
       R"(<html><head><base href="/web/app1/"><script src="/web/app1/x.js"></script></head><a href="/web/app1/b">)"},
      {"directory of a page below the root", "<HEAD>x", "/ui/index.html",
       R"(<HEAD><base href="/web/app1/ui/">x)"},
      {"directory path kept whole", "<head>", "/ui/sub/",
       R"(<head><base href="/web/app1/ui/sub/">)"},
      {"file at the root", "<head>", "/index.html", R"(<head><base href="/web/app1/">)"},
      {"head with attributes is not matched", R"(<head lang="en"><img src="/a.png">)", "/",
       R"(<head lang="en"><img src="/web/app1/a.png">)"},
      {"own base: no second base, no baseURL change",
       R"(<head><BASE href="/"><i src="/a">baseURL:"./")", "/x/",
       R"(<head><BASE href="/web/app1/"><i src="/web/app1/a">baseURL:"./")"},
      {"baseURL rewritten", R"(cfg={baseURL:"./"})", "/d/", R"(cfg={baseURL:"/web/app1/d/"})"},
      {"single quotes and absolute URLs untouched", R"(<head><a href='/x' src="http://h/y">)", "/",
       R"(<head><base href="/web/app1/"><a href='/x' src="http://h/y">)"},
      {"client path cannot end the attribute", "<head>", "/a\"><script>/x",
       R"(<head><base href="/web/app1/a%22%3E%3Cscript%3E/">)"},
      {"dashboard told its backend", "<head></head>__METACUBEXD_CONFIG__", "/",
       "<head><base "
       "href=\"/web/app1/\"><script>window.__METACUBEXD_CONFIG__=window.__METACUBEXD_CONFIG__||{};"
       "window.__METACUBEXD_CONFIG__.defaultBackendURL=window.location.origin+\"/web/app1\";</"
       "script>"
       "</head>__METACUBEXD_CONFIG__"},
      {"dashboard without head end", "__METACUBEXD_CONFIG__", "/", "__METACUBEXD_CONFIG__"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteAppPage(c.page, "/web/app1", c.forwardedPath), c.want) << c.name;
  }
}

TEST(WebProxyRewrite, PathsAndLocations) {
  EXPECT_EQ(webAppID("/web/app1/ui/x"), "app1");
  EXPECT_EQ(webAppID("/web/app1"), "app1");
  EXPECT_EQ(webAppID("/web/"), "");
  EXPECT_EQ(webAppID("/api/x"), "");
  // The prefix alone would leave an empty path, so it becomes "/".
  EXPECT_EQ(stripWebPrefix("/web/app1", "/web/app1"), "/");
  EXPECT_EQ(stripWebPrefix("/web/app1/ui/a%20b", "/web/app1"), "/ui/a%20b");
  EXPECT_EQ(http::prefixLocation("/login", "/web/app1"), "/web/app1/login");
  // A location that already carries the prefix is left alone, or it would be doubled.
  EXPECT_EQ(http::prefixLocation("/web/app1/x", "/web/app1"), "/web/app1/x");
  EXPECT_EQ(http::prefixLocation("http://other/login", "/web/app1"), "http://other/login");
}

TEST(WebProxyReferer, UrlPaths) {
  EXPECT_EQ(urlPath("http://router:8080/web/app1/index.html?x=1#top"), "/web/app1/index.html");
  EXPECT_EQ(urlPath("/web/app%31/"), "/web/app1/");
  EXPECT_EQ(urlPath("http://router"), "");
  EXPECT_EQ(urlPath(""), "");
  EXPECT_EQ(urlPath("web/app1/"), "web/app1/");
  // No value means the path is malformed, here a bad escape and a raw newline; an empty string
  // above means there is no path.
  EXPECT_EQ(urlPath("/web/%zz/"), std::nullopt);
  EXPECT_EQ(urlPath("/web/a\nb/"), std::nullopt);
}

}  // namespace
}  // namespace pb
