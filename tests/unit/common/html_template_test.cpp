// SPDX-License-Identifier: Apache-2.0
#include "common/html_template.hpp"

#include <gtest/gtest.h>

namespace pb {
namespace {

// Compiles small HTML templates and checks that a value is escaped by the place it lands in, that
// places with no usable escaping fail to compile, and that sections repeat, invert and see outer
// values. This helper is the path for the escaping cases: it compiles the page, stores the value
// under "v" and renders. If compiling fails it records a test failure and returns an empty string,
// so the missing template is not dereferenced. The section tests build their own data, because
// they need lists, flags and nested scopes.
std::string renderOne(std::string_view page, const std::string& value) {
  auto compiled = HtmlTemplate::compile(page);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message());
  if (!compiled) return "";
  TemplateData data;
  data.set("v", value);
  return compiled->render(data);
}

TEST(HtmlTemplateEscaping, EachPlaceGetsItsOwnEscaping) {
  // One value holds both quote kinds, angle brackets, an ampersand, a space and the URL
  // delimiters, so each case shows which of them its context changes. In a URL path "/", "?" and
  // "#" stay as they are, while in a query they become %2F, %3F and %23.
  const std::string hostile = R"(a"b'c<d>&e f/g?h#i)";
  struct Case {
    const char* name;
    const char* page;
    const char* want;
  };
  const Case cases[] = {
      {"element text", "<p>{{v}}</p>", "<p>a&quot;b&#39;c&lt;d&gt;&amp;e f/g?h#i</p>"},
      {"quoted attribute", R"(<p title='{{v}}'>)",
       "<p title='a&quot;b&#39;c&lt;d&gt;&amp;e f/g?h#i'>"},
      {"title element", "<title>x {{v}}</title>",
       "<title>x a&quot;b&#39;c&lt;d&gt;&amp;e f/g?h#i</title>"},
      {"URL path keeps reserved characters", R"(<a href="/web/{{v}}">)",
       R"(<a href="/web/a%22b%27c%3Cd%3E&amp;e%20f/g?h#i">)"},
      {"URL query encodes everything reserved", R"(<a href="/x?app={{v}}&amp;y=1">)",
       R"(<a href="/x?app=a%22b%27c%3Cd%3E%26e%20f%2Fg%3Fh%23i&amp;y=1">)"},
      {"handler argument becomes a quoted string", R"js(<b onclick="go(this, {{v}})">)js",
       R"js(<b onclick="go(this, &quot;a\u0022b\u0027c\u003Cd\u003E\u0026e f/g?h#i&quot;)">)js"},
      {"inside a handler's string literal", R"js(<b onclick="go('x', '{{v}}')">)js",
       R"js(<b onclick="go('x', 'a\u0022b\u0027c\u003Cd\u003E\u0026e f/g?h#i')">)js"},
      {"a quote inside a handler string does not end it early",
       R"js(<b onclick="go('it\'s', {{v}})">)js",
       R"js(<b onclick="go('it\'s', &quot;a\u0022b\u0027c\u003Cd\u003E\u0026e f/g?h#i&quot;)">)js"},
      {"after a script element the text is text again",
       "<script>if (a < b) x = '</p>';</script><i>{{v}}</i>",
       "<script>if (a < b) x = '</p>';</script><i>a&quot;b&#39;c&lt;d&gt;&amp;e f/g?h#i</i>"},
      {"comments are skipped", "<!-- <a href=\" -->{{v}}",
       "<!-- <a href=\" -->a&quot;b&#39;c&lt;d&gt;&amp;e f/g?h#i"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderOne(c.page, hostile), c.want) << c.name;
}

TEST(HtmlTemplateEscaping, ScriptStringsSurviveLineBreaksAndBackslashes) {
  EXPECT_EQ(renderOne(R"js(<b onclick="f({{v}})">)js",
                      "a\\b\nc\xE2\x80\xA8"
                      "d"),
            R"js(<b onclick="f(&quot;a\\b\u000Ac\u2028d&quot;)">)js");
}

TEST(HtmlTemplateEscaping, PlacesWithoutSafeEscapingAreRefusedAtCompile) {
  const char* pages[] = {
      "<{{v}}>",
      "<a {{v}}>",
      "<a title={{v}}>",
      "<script>var x = '{{v}}';</script>",
      "<style>p { color: {{v}} }</style>",
      R"(<p style="color: {{v}}">)",
      R"(<a href="{{v}}">)",
      R"js(<b onclick="f(`{{v}}`)">)js",
      // A section must end where it began, whatever it repeats.
      R"(<a href="/x{{#v}}?{{/v}}">)",
      "{{#v}}<p title=\"{{/v}}\">",
  };
  // Refusal happens at compile time, with no data supplied, so a bad template fails whatever value
  // it would later be given. The first section case starts in a URL's path and ends in its query,
  // so text after it would have two possible escapings.
  for (const char* page : pages) {
    EXPECT_FALSE(HtmlTemplate::compile(page).has_value()) << page;
  }
  // The same places compile once the value sits where it can be escaped.
  EXPECT_TRUE(HtmlTemplate::compile(R"(<a href="/x?q={{v}}" title="{{v}}">{{v}}</a>)").has_value());
}

TEST(HtmlTemplateSections, ListsFlagsAndScopes) {
  auto page = HtmlTemplate::compile(
      "{{#items}}<li data-id=\"{{id}}\">{{name}}{{#odd}}*{{/odd}} of {{owner}}</li>{{/items}}"
      "{{^items}}none{{/items}}{{! ignored }}");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  TemplateData data;
  data.set("owner", "me");
  // The list is filled through the returned reference, so the items land in data itself. The items
  // carry no "owner"; the lookup falls back to the outer data, which gives "of me" in both rows.
  auto& items = data.list("items");
  items.push_back(TemplateData().set("id", "1").set("name", "<a>").set("odd", true));
  items.push_back(TemplateData().set("id", "2").set("name", "b").set("odd", false));
  EXPECT_EQ(page->render(data),
            "<li data-id=\"1\">&lt;a&gt;* of me</li><li data-id=\"2\">b of me</li>");
  TemplateData empty;
  // Calling list without adding anything leaves an empty list, so the normal section renders
  // nothing and the inverted one renders "none".
  empty.set("owner", "me").list("items");
  EXPECT_EQ(page->render(empty), "none");
}

TEST(HtmlTemplateSections, MalformedTemplatesFail) {
  // The cases are an unclosed section, a mismatched close, an unclosed tag, an empty name and the
  // two Mustache forms for unescaped output.
  for (const char* text : {"{{#a}}x", "{{#a}}{{/b}}", "{{a", "{{}}", "{{{raw}}}", "{{&raw}}"}) {
    EXPECT_FALSE(HtmlTemplate::compile(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace pb
