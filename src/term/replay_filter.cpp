// SPDX-License-Identifier: Apache-2.0
#include "term/replay_filter.hpp"

#include <charconv>
#include <optional>

namespace pb::term {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
constexpr size_t kNone = std::string_view::npos;

enum class Kind { Csi, Osc, Dcs, OtherString };

// The sequence introducer at I: its kind and length, or nothing.
struct Introducer {
  Kind kind;
  size_t length = 0;
};

bool startsAt(std::string_view s, size_t i, std::string_view what) {
  return s.substr(i, what.size()) == what;
}

std::optional<Introducer> introducerAt(std::string_view s, size_t i) {
  if (s[i] == kEsc && i + 1 < s.size()) {
    switch (s[i + 1]) {
      case '[':
        return Introducer{Kind::Csi, 2};
      case ']':
        return Introducer{Kind::Osc, 2};
      case 'P':
        return Introducer{Kind::Dcs, 2};
      case '_':
      case '^':
      case 'X':
        return Introducer{Kind::OtherString, 2};
      default:
        return std::nullopt;
    }
  }
  // C1 controls as the terminal reads them in UTF-8 text.
  if (startsAt(s, i, "\xc2\x9b")) return Introducer{Kind::Csi, 2};
  if (startsAt(s, i, "\xc2\x9d")) return Introducer{Kind::Osc, 2};
  if (startsAt(s, i, "\xc2\x90")) return Introducer{Kind::Dcs, 2};
  return std::nullopt;
}

// One past the final byte of the control sequence whose parameters start at
// FROM; kNone when a byte that belongs to no such sequence comes first, or
// the output ends.
size_t csiEnd(std::string_view s, size_t from) {
  for (size_t j = from; j < s.size(); ++j) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c >= 0x40 && c <= 0x7e) return j + 1;
    if (c < 0x20 || c > 0x3f) return kNone;
  }
  return kNone;
}

// The string's end (one past its terminator) and where its text ends.
struct StringEnd {
  size_t textEnd = kNone;
  size_t end = kNone;
};

StringEnd stringEnd(std::string_view s, size_t from, bool belEnds) {
  for (size_t j = from; j < s.size(); ++j) {
    if (belEnds && s[j] == kBel) return {j, j + 1};
    if (s[j] == kEsc)
      return j + 1 < s.size() && s[j + 1] == '\\' ? StringEnd{j, j + 2} : StringEnd{};
    if (startsAt(s, j, "\xc2\x9c")) return {j, j + 2};
  }
  return {};
}

unsigned firstNumber(std::string_view params) {
  unsigned n = 0;
  std::from_chars(params.data(), params.data() + params.size(), n);
  return n;
}

// BODY: parameter and intermediate bytes; FINAL: the final byte.
bool isCsiQuery(std::string_view body, char final) {
  const char prefix = body.empty() ? '\0' : body.front();
  const bool privatePrefix = prefix == '?' || prefix == '>' || prefix == '=' || prefix == '<';
  const std::string_view params = privatePrefix ? body.substr(1) : body;
  const bool intermediate = params.find_first_of(" !\"#$%&'()*+,-./") != kNone;
  switch (final) {
    case 'c':  // device attributes, primary (none or "?"), secondary (">"), tertiary ("=")
      return !intermediate;
    case 'n':  // status and cursor position reports
      return !intermediate && prefix != '>';
    case 'p':  // a mode's state (DECRQM)
      return params.ends_with('$');
    case 'q':  // the terminal's name and version
      return prefix == '>' && !intermediate;
    case 't': {  // window and text-area reports
      if (privatePrefix || intermediate) return false;
      const unsigned op = firstNumber(params);
      return op == 11 || op == 13 || (op >= 14 && op <= 21 && op != 17);
    }
    case 'x':  // terminal parameters
      return !privatePrefix && !intermediate;
    case 'u':  // keyboard protocol flags
      return prefix == '?' && !intermediate;
    default:
      return false;
  }
}

// A string asking for a colour, the clipboard or the like: one of its
// fields after the first is "?".
bool isOscQuery(std::string_view text) {
  size_t start = text.find(';');
  while (start != kNone) {
    const size_t end = text.find(';', start + 1);
    if (text.substr(start + 1, end == kNone ? kNone : end - start - 1) == "?") return true;
    start = end;
  }
  return false;
}

// Settings and capabilities the terminal is asked to report.
bool isDcsQuery(std::string_view text) { return text.starts_with("$q") || text.starts_with("+q"); }

}  // namespace

std::string withoutQueries(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  size_t i = 0;
  while (i < output.size()) {
    const auto intro = introducerAt(output, i);
    if (!intro) {
      out += output[i++];
      continue;
    }
    const size_t bodyStart = i + intro->length;
    size_t end = kNone;
    bool query = false;
    if (intro->kind == Kind::Csi) {
      end = csiEnd(output, bodyStart);
      if (end != kNone) {
        query = isCsiQuery(output.substr(bodyStart, end - 1 - bodyStart), output[end - 1]);
      }
    } else {
      const StringEnd found = stringEnd(output, bodyStart, intro->kind == Kind::Osc);
      end = found.end;
      if (end != kNone) {
        const std::string_view text = output.substr(bodyStart, found.textEnd - bodyStart);
        query = intro->kind == Kind::Osc ? isOscQuery(text)
                                         : intro->kind == Kind::Dcs && isDcsQuery(text);
      }
    }
    if (end == kNone) {
      // Cut short (by another sequence or by the end): the introducer is
      // kept and what follows is read anew.
      out.append(output.substr(i, intro->length));
      i = bodyStart;
      continue;
    }
    if (!query) out.append(output.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace pb::term
