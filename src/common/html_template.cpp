// SPDX-License-Identifier: Apache-2.0
#include "common/html_template.hpp"

#include <stdexcept>

namespace pb {

// Turns a template text into a tree of nodes once, then fills that tree with data as often as
// wanted. The parser walks the text with a single html::Context, so each value node carries the
// escape that fits the place where it stands. Rendering walks the tree with a stack of data sets,
// innermost last, and appends to one output string. The data is a flat list of named values; since
// additions go through this search, a name occurs once and setting it again replaces its value.
TemplateData::Value& TemplateData::slot(std::string name) {
  for (auto& [key, value] : values_) {
    if (key == name) return value;
  }
  return values_.emplace_back(std::move(name), Value{}).second;
}

TemplateData& TemplateData::set(std::string name, std::string text) {
  slot(std::move(name)) = std::move(text);
  return *this;
}

// Numbers are kept as decimal text, so set("n", 0) stores "0". That text is not empty, and a
// section on n is therefore rendered.
TemplateData& TemplateData::set(std::string name, long long number) {
  slot(std::move(name)) = std::to_string(number);
  return *this;
}

// Stays a flag instead of becoming text: the text "false" would count as true in a section, being
// non-empty.
TemplateData& TemplateData::set(std::string name, bool flag) {
  slot(std::move(name)) = flag;
  return *this;
}

// A name that held text or a flag becomes an empty list and loses its old value. The reference
// points into values_, so adding a new name to the same data can invalidate it; fill the list
// first.
std::vector<TemplateData>& TemplateData::list(std::string name) {
  Value& value = slot(std::move(name));
  if (!std::holds_alternative<std::vector<TemplateData>>(value))
    value = std::vector<TemplateData>{};
  return std::get<std::vector<TemplateData>>(value);
}

const TemplateData::Value* TemplateData::find(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

using Node = HtmlTemplate::Node;

std::string_view trimmedName(std::string_view name) {
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

// The context has to see every literal piece in document order, because the escape of the next
// value depends on the text before it. The node's own escape is a filler: literal text is written
// out unchanged.
void addText(std::string_view text, html::Context& context, std::vector<Node>& out) {
  context.feed(text);
  out.push_back({Node::Kind::Text, std::string(text), {}, html::Escape::Text});
}

// Parses until the closing tag of `open` (or the end when `open` is empty),
// following where in the document each piece lands.
Status parse(std::string_view text, size_t& pos, std::string_view open, html::Context& context,
             std::vector<Node>& out) {
  // For "Hi {{name}}!" the first round finds tag = 3 and close = 9: "Hi " becomes a text node, the
  // body is the 4 bytes from 5, and pos moves to 11. The next round finds no tag and stores "!".
  while (pos < text.size()) {
    const size_t tag = text.find("{{", pos);
    if (tag == std::string_view::npos) {
      addText(text.substr(pos), context, out);
      pos = text.size();
      break;
    }
    if (tag > pos) addText(text.substr(pos, tag - pos), context, out);
    const size_t close = text.find("}}", tag + 2);
    if (close == std::string_view::npos) return failf("template: unclosed tag at byte {}", tag);
    const std::string_view body = text.substr(tag + 2, close - tag - 2);
    pos = close + 2;
    // Must come before front(), which is undefined on an empty view.
    if (body.empty()) return failf("template: empty tag at byte {}", tag);
    const char sigil = body.front();
    // The sigil counts only directly after the braces, while spaces around the name are dropped:
    // "{{# items }}" opens the section items, but "{{ #items}}" is a value named "#items".
    const std::string_view name = trimmedName(
        sigil == '#' || sigil == '^' || sigil == '/' || sigil == '!' ? body.substr(1) : body);
    if (sigil == '!') continue;
    if (sigil == '/') {
      if (name != open) return failf("template: {{{{/{}}}}} closes {:?}", name, std::string(open));
      // pos already stands behind the closing tag, so the caller goes on with the text that
      // follows the section.
      return {};
    }
    if (sigil == '#' || sigil == '^') {
      Node section{sigil == '#' ? Node::Kind::Section : Node::Kind::Inverted,
                   std::string(name),
                   {},
                   html::Escape::Text};
      const html::Context before = context;
      // The recursive call shares pos and context with this one: it consumes the text up to the
      // matching closing tag and leaves the context as the section's content left it.
      if (auto s = parse(text, pos, name, context, section.children); !s) return s;
      // A section may render no times, once or many times, yet the escapes after it are chosen
      // only once. They hold for every count only if the content ends where it began; a section
      // that opened an attribute without closing it would break that.
      if (!context.samePlace(before)) {
        return failf("template: section {:?} at byte {} ends in another place than it began",
                     std::string(name), tag);
      }
      out.push_back(std::move(section));
      continue;
    }
    // "{{{x}}}" arrives here with the body "{x"; without this check it would turn into a value
    // with that odd name.
    if (sigil == '{' || sigil == '&')
      return failf("template: raw insertion {:?} is not supported", std::string(body));
    // Asked before feedValue, so the answer describes the place where the value starts.
    const auto escape = context.valueEscape();
    if (!escape)
      return failf("template: {{{{{}}}}} at byte {}: {}", name, tag, escape.error().message());
    context.feedValue();
    out.push_back({Node::Kind::Value, std::string(name), {}, *escape});
  }
  if (!open.empty()) return failf("template: section {:?} is not closed", std::string(open));
  return {};
}

using Scope = std::vector<const TemplateData*>;

// The innermost data that has the name wins, even if its value there is empty or false: an item
// can hide an outer value with an empty text. A missing name is noticed only when rendering
// reaches it, not inside a section that is left out.
const TemplateData::Value& lookup(const Scope& scope, const std::string& name) {
  for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
    if (const auto* value = (*it)->find(name)) return *value;
  }
  throw std::logic_error("template: no value for " + name);
}

bool truthy(const TemplateData::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return !text->empty();
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  return !std::get<std::vector<TemplateData>>(value).empty();
}

void renderNodes(const std::vector<Node>& nodes, Scope& scope, std::string& out) {
  for (const auto& node : nodes) {
    switch (node.kind) {
      case Node::Kind::Text:
        out += node.text;
        break;
      case Node::Kind::Value: {
        const auto& value = lookup(scope, node.text);
        if (const auto* text = std::get_if<std::string>(&value)) {
          out += html::escape(node.escape, *text);
        } else if (const auto* flag = std::get_if<bool>(&value)) {
          out += html::escape(node.escape, *flag ? "true" : "false");
        } else {
          throw std::logic_error("template: list " + node.text + " used as a value");
        }
        break;
      }
      case Node::Kind::Section: {
        const auto& value = lookup(scope, node.text);
        if (const auto* items = std::get_if<std::vector<TemplateData>>(&value)) {
          // Only list items open a new scope. A flag or text section renders its children with the
          // scope it was given.
          for (const auto& item : *items) {
            scope.push_back(&item);
            renderNodes(node.children, scope, out);
            scope.pop_back();
          }
        } else if (truthy(value)) {
          renderNodes(node.children, scope, out);
        }
        break;
      }
      case Node::Kind::Inverted:
        if (!truthy(lookup(scope, node.text))) renderNodes(node.children, scope, out);
        break;
    }
  }
}

}  // namespace

// The nodes copy their text and names, so the template does not depend on `text` after this
// returns.
Result<HtmlTemplate> HtmlTemplate::compile(std::string_view text) {
  HtmlTemplate t;
  size_t pos = 0;
  html::Context context;
  if (auto s = parse(text, pos, "", context, t.nodes_); !s) return std::unexpected(s.error());
  return t;
}

std::string HtmlTemplate::render(const TemplateData& data) const {
  std::string out;
  Scope scope{&data};
  renderNodes(nodes_, scope, out);
  return out;
}

}  // namespace pb
