// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where in an HTML document a template value lands. The tracker follows the
// literal text around the values the way a browser's tokenizer would (text,
// tags, attributes, raw-text elements, comments), just far enough to tell
// which escaping makes a value inserted there show as data and nothing else.
// Places where no escaping is safe enough (a tag or attribute name, an
// unquoted attribute, a script or style element, the start of a URL) are
// refused, so a template can only be written the safe way.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pb {

// "&", "<", ">", '"' and "'" as entities, in one pass.
std::string htmlEsc(std::string_view text);

}  // namespace pb

namespace pb::html {

enum class Escape {
  Text,          // element content or a quoted attribute: entities
  UrlPath,       // a URL attribute before "?"/"#": percent-encode what a URL cannot hold
  UrlQuery,      // a URL attribute after "?"/"#": percent-encode all but unreserved bytes
  ScriptString,  // inside a quoted string of an event handler: \u escapes
  ScriptValue,   // elsewhere in an event handler: the value as a quoted script string
};

// The value written for `how`; every form is entity-escaped last, because
// the attribute or element around it is HTML.
std::string escape(Escape how, std::string_view value);

class Context {
 public:
  // Advances over literal template text.
  void feed(std::string_view literal);
  // Advances over a value just inserted with the escaping valueEscape chose.
  void feedValue();
  // The escaping a value inserted here needs, or why no escaping is safe.
  Result<Escape> valueEscape() const;
  // The same place as far as escaping is concerned: a section must end where
  // it began, so that zero, one or many repetitions leave the same context.
  bool samePlace(const Context& other) const;

 private:
  enum class State {
    Text,
    RcData,      // title, textarea: text with entities, ended by its end tag
    RawText,     // script, style: no values at all
    Comment,     // <!-- … -->
    Markup,      // <!DOCTYPE …> and other bogus comments, ended by ">"
    TagOpen,     // just after "<"
    EndTagOpen,  // just after "</"
    TagName,
    InTag,
    AttrName,
    AfterAttrName,
    BeforeValue,
    QuotedValue,
    UnquotedValue,
  };
  enum class AttrKind { Plain, Url, Script, Style };
  enum class UrlPart { Start, Path, Query };

  // Returns how many bytes of `rest` were consumed; none only when the state
  // changed and the same byte must be read again.
  size_t step(std::string_view rest);
  void endTag();
  void startValue();
  void valueChar(char c);

  State state_ = State::Text;
  std::string tag_;
  bool closing_ = false;
  std::string attr_;
  char quote_ = 0;
  AttrKind kind_ = AttrKind::Plain;
  UrlPart urlPart_ = UrlPart::Start;
  char scriptQuote_ = 0;
  bool scriptEscaped_ = false;
};

}  // namespace pb::html
