// SPDX-License-Identifier: Apache-2.0
#include "common/html_context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/text.hpp"

namespace pb {

// Escapes values for insertion into HTML and tracks where in the document the next one will land.
// For each value, the literal text before it goes through Context::feed, valueEscape picks the
// form, escape produces it, and feedValue records that it was written. feed drives step, a state
// machine whose fields outlive the call, so an attribute opened in one literal is still open after
// the value. The entity pass reads each input byte once, so the "&" of an entity just written is
// not escaped again.
std::string htmlEsc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace pb

namespace pb::html {

namespace {

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Works on bytes, so a character of several bytes becomes several %XX groups. With "-._~" as
// `keep`, "a b/c" gives "a%20b%2Fc".
std::string percentEncode(std::string_view value, std::string_view keep) {
  std::string out;
  for (const char c : value) {
    if (isAlnum(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Quotes, markup characters, controls and the two line separators that end a
// script line become \u escapes; nothing in the result can end the string,
// the attribute or the element around it.
std::string scriptStringBody(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '`' || c == '<' || c == '>' ||
               c == '&') {
      out += fmt::format("\\u{:04X}", c);
    } else if (c == 0xE2 && i + 2 < value.size() &&
               static_cast<unsigned char>(value[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(value[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
      // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, so the third byte tells them apart.
      out += static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool isUrlAttribute(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "href", "src", "action", "formaction", "poster", "cite", "background"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The offset of "</name" (any letter case) in `text`, or npos.
size_t findEndTag(std::string_view text, std::string_view name) {
  // Only the text is lowered for the comparison, so `name` must already be in lower case, as tag_
  // is.
  for (size_t at = text.find("</"); at != std::string_view::npos; at = text.find("</", at + 1)) {
    const std::string_view rest = text.substr(at + 2);
    if (rest.size() >= name.size() &&
        std::equal(name.begin(), name.end(), rest.begin(),
                   [](char a, char b) { return a == text::lowerAscii(b); })) {
      return at;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string escape(Escape how, std::string_view value) {
  switch (how) {
    case Escape::Text:
      return htmlEsc(value);
    // "%" is among the kept bytes, so a "%20" already in the value is not encoded a second time as
    // "%2520".
    case Escape::UrlPath:
      // Reserved characters keep their meaning, so a value may carry a path
      // and a query; what a URL cannot hold is encoded.
      return htmlEsc(percentEncode(value, "-._~!#$&*+,/:;=?@[]%"));
    case Escape::UrlQuery:
      // Separators are encoded as well: "a&b=c" becomes "a%26b%3Dc", so the value cannot add a
      // parameter of its own.
      return htmlEsc(percentEncode(value, "-._~"));
    case Escape::ScriptString:
      return htmlEsc(scriptStringBody(value));
    case Escape::ScriptValue:
      // The added quotes are written as &quot;, which does not end the attribute; the browser
      // decodes them before the script is parsed.
      return htmlEsc("\"" + scriptStringBody(value) + "\"");
  }
  return htmlEsc(value);
}

void Context::feed(std::string_view literal) {
  while (!literal.empty()) literal.remove_prefix(step(literal));
}

// An escaped value holds no raw quote or angle bracket, so it cannot leave its attribute or
// element, and state_ stays as it is. A script value likewise closes what it opens, so the script
// fields need no update.
void Context::feedValue() {
  if (state_ == State::QuotedValue && kind_ == AttrKind::Url && urlPart_ == UrlPart::Start)
    urlPart_ = UrlPart::Path;
}

Result<Escape> Context::valueEscape() const {
  switch (state_) {
    case State::Text:
    case State::RcData:
      return Escape::Text;
    case State::QuotedValue:
      break;
    case State::RawText:
      return failf("a value inside <{}> is not supported", tag_);
    case State::UnquotedValue:
      return fail("a value in an unquoted attribute is not supported");
    default:
      return fail("a value inside a tag, outside a quoted attribute, is not supported");
  }
  switch (kind_) {
    case AttrKind::Plain:
      return Escape::Text;
    case AttrKind::Style:
      return fail("a value inside a style attribute is not supported");
    case AttrKind::Url:
      // A value in this position could choose the scheme, such as javascript:, and
      // percent-encoding or entities would not prevent that.
      if (urlPart_ == UrlPart::Start) return failf("a value cannot begin the URL of {}", attr_);
      return urlPart_ == UrlPart::Path ? Escape::UrlPath : Escape::UrlQuery;
    case AttrKind::Script:
      if (scriptQuote_ == '`')
        return fail("a value inside a script template string is not supported");
      // In onclick="f('X')" the quote is open at X, so only the string body is written; in
      // onclick="f(X)" none is open and the value brings its own quotes.
      return scriptQuote_ != 0 ? Escape::ScriptString : Escape::ScriptValue;
  }
  return fail("unknown attribute kind");
}

// Compares just the fields that matter in the current state. In Text, tag_ still holds the last
// tag read, and a difference there must not make two places unequal.
bool Context::samePlace(const Context& other) const {
  if (state_ != other.state_) return false;
  switch (state_) {
    case State::RcData:
    case State::RawText:
      return tag_ == other.tag_;
    case State::QuotedValue:
    case State::UnquotedValue:
      return quote_ == other.quote_ && kind_ == other.kind_ && urlPart_ == other.urlPart_ &&
             scriptQuote_ == other.scriptQuote_ && scriptEscaped_ == other.scriptEscaped_;
    default:
      return true;
  }
}

// Runs at the ">" of start and end tags alike. Without the closing_ check, "</script>" would enter
// RawText again and the text after it would be taken for script.
void Context::endTag() {
  state_ = State::Text;
  if (closing_) return;
  if (tag_ == "script" || tag_ == "style") state_ = State::RawText;
  if (tag_ == "title" || tag_ == "textarea") state_ = State::RcData;
}

// attr_ is collected in lower case, so onClick is recognized as a handler too. The URL and script
// fields are reset so that nothing carries over from the previous attribute.
void Context::startValue() {
  kind_ = attr_.starts_with("on") ? AttrKind::Script
          : attr_ == "style"      ? AttrKind::Style
          : isUrlAttribute(attr_) ? AttrKind::Url
                                  : AttrKind::Plain;
  urlPart_ = UrlPart::Start;
  scriptQuote_ = 0;
  scriptEscaped_ = false;
}

// For the URL "/a?b=", "/" moves Start to Path and "?" moves it to Query, where it stays until the
// next startValue. In a handler, the backslash in 'it\'s' marks the next character as escaped, so
// that quote does not close the string.
void Context::valueChar(char c) {
  if (kind_ == AttrKind::Url) {
    if (c == '?' || c == '#') {
      urlPart_ = UrlPart::Query;
    } else if (urlPart_ == UrlPart::Start) {
      urlPart_ = UrlPart::Path;
    }
  } else if (kind_ == AttrKind::Script) {
    if (scriptEscaped_) {
      scriptEscaped_ = false;
    } else if (scriptQuote_ != 0) {
      if (c == '\\') scriptEscaped_ = true;
      if (c == scriptQuote_) scriptQuote_ = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      scriptQuote_ = c;
    }
  }
}

// `rest` must not be empty. For <a href="/x"> the states run TagOpen, TagName, InTag, AttrName,
// BeforeValue, QuotedValue, InTag and back to Text.
size_t Context::step(std::string_view rest) {
  const char c = rest.front();
  switch (state_) {
    case State::Text:
      if (c == '<') state_ = State::TagOpen;
      return 1;
    case State::TagOpen:
      // Must be tested before the lone "!", which leads to Markup, where the first ">" inside the
      // comment would end it.
      if (rest.starts_with("!--")) {
        state_ = State::Comment;
        return 3;
      }
      if (c == '!' || c == '?') {
        state_ = State::Markup;
      } else if (c == '/') {
        state_ = State::EndTagOpen;
      } else if (std::isalpha(static_cast<unsigned char>(c))) {
        state_ = State::TagName;
        tag_.assign(1, text::lowerAscii(c));
        closing_ = false;
      } else {
        // The "<" was plain text, as in "a < b". Reading the byte again in Text lets the second
        // "<" of "<<b>" still open a tag.
        state_ = State::Text;
        return 0;
      }
      return 1;
    case State::EndTagOpen:
      if (!std::isalpha(static_cast<unsigned char>(c))) {
        // The byte is left for Markup, so the ">" of "</>" ends it at once.
        state_ = State::Markup;
        return 0;
      }
      state_ = State::TagName;
      tag_.assign(1, text::lowerAscii(c));
      closing_ = true;
      return 1;
    case State::RcData:
    case State::RawText: {
      const size_t end = findEndTag(rest, tag_);
      if (end == std::string_view::npos) return rest.size();
      state_ = State::EndTagOpen;
      // Takes the text up to and including "</"; EndTagOpen then reads the name and sets closing_,
      // which endTag relies on.
      return end + 2;
    }
    case State::Comment: {
      const size_t end = rest.find("-->");
      if (end == std::string_view::npos) return rest.size();
      state_ = State::Text;
      return end + 3;
    }
    case State::Markup:
      if (c == '>') state_ = State::Text;
      return 1;
    case State::TagName:
      if (isSpace(c) || c == '/') {
        state_ = State::InTag;
      } else if (c == '>') {
        endTag();
      } else {
        tag_ += text::lowerAscii(c);
      }
      return 1;
    // Spaces leave AfterAttrName unchanged, so the "=" in href = "x" still belongs to the name
    // before it.
    case State::InTag:
    case State::AfterAttrName:
      if (c == '>') {
        endTag();
      } else if (c == '=' && state_ == State::AfterAttrName) {
        state_ = State::BeforeValue;
      } else if (!isSpace(c) && c != '/') {
        state_ = State::AttrName;
        attr_.assign(1, text::lowerAscii(c));
      }
      return 1;
    case State::AttrName:
      if (isSpace(c)) {
        state_ = State::AfterAttrName;
      } else if (c == '=') {
        state_ = State::BeforeValue;
      } else if (c == '>') {
        endTag();
      } else if (c == '/') {
        state_ = State::InTag;
      } else {
        attr_ += text::lowerAscii(c);
      }
      return 1;
    case State::BeforeValue:
      if (isSpace(c)) return 1;
      if (c == '>') {
        endTag();
        return 1;
      }
      // Must come before valueChar, which depends on kind_ and the reset fields. An opening quote
      // is not part of the value, but the first character of an unquoted one is, so it is passed
      // on.
      startValue();
      if (c == '"' || c == '\'') {
        state_ = State::QuotedValue;
        quote_ = c;
        return 1;
      }
      state_ = State::UnquotedValue;
      valueChar(c);
      return 1;
    case State::QuotedValue:
      // Checked before the script rules: the attribute's own quote ends the value even while a
      // script string is open.
      if (c == quote_) {
        state_ = State::InTag;
      } else {
        valueChar(c);
      }
      return 1;
    case State::UnquotedValue:
      if (isSpace(c)) {
        state_ = State::InTag;
      } else if (c == '>') {
        endTag();
      } else {
        valueChar(c);
      }
      return 1;
  }
  return 1;
}

}  // namespace pb::html
