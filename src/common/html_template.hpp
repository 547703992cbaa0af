// SPDX-License-Identifier: Apache-2.0
#pragma once
// A small logic-less HTML template language for the pages the router serves.
// There is deliberately no way to insert raw markup: every {{name}} is
// escaped for the place it stands in (element text, attribute, URL, event
// handler script; see html_context.hpp), chosen once when the template is
// compiled, so a value can only ever show as data.
//
//   {{name}}                 the value, escaped for its place
//   {{#name}}...{{/name}}    a list: once per item (names resolve in the item
//                            first, then outwards); a flag or text: once when
//                            true / not empty
//   {{^name}}...{{/name}}    once when the list is empty, the flag false or
//                            the text empty
//   {{! comment }}

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/html_context.hpp"

namespace pb {

class TemplateData {
 public:
  TemplateData& set(std::string name, std::string text);
  TemplateData& set(std::string name, const char* text) {
    return set(std::move(name), std::string(text));
  }
  TemplateData& set(std::string name, long long number);
  TemplateData& set(std::string name, int number) {
    return set(std::move(name), static_cast<long long>(number));
  }
  TemplateData& set(std::string name, bool flag);
  // The list under `name`, created empty on first use.
  std::vector<TemplateData>& list(std::string name);

  using Value = std::variant<std::string, bool, std::vector<TemplateData>>;
  const Value* find(std::string_view name) const;

 private:
  Value& slot(std::string name);
  std::vector<std::pair<std::string, Value>> values_;
};

class HtmlTemplate {
 public:
  // Fails on an unclosed or mismatched section, a value in a place no
  // escaping makes safe, and a section that ends in another place than it
  // began.
  static Result<HtmlTemplate> compile(std::string_view text);

  // A name that no enclosing data defines is a bug in the caller or the
  // template and throws std::logic_error.
  std::string render(const TemplateData& data) const;

  struct Node {
    enum class Kind { Text, Value, Section, Inverted };
    Kind kind = Kind::Text;
    std::string text;  // the literal text, or the name
    std::vector<Node> children;
    html::Escape escape = html::Escape::Text;  // of a value
  };

 private:
  std::vector<Node> nodes_;
};

}  // namespace pb
