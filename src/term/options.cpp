// SPDX-License-Identifier: Apache-2.0
#include "term/options.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "term/auth_token.hpp"

namespace pb::term {

namespace {

enum class Key { Interface, Port, BasePath, AuthHeader, Writable, MaxClients, DetachTimeout, Help };

struct OptionDef {
  Key key;
  std::string_view longName;
  char shortName;
  bool takesValue;
};

// Both lookups and the rule on values read this table. A new option needs a Key, a row here and a
// case in apply.
constexpr OptionDef kOptionDefs[] = {
    {Key::Interface, "interface", 'i', true},          {Key::Port, "port", 'p', true},
    {Key::BasePath, "base-path", 'b', true},           {Key::AuthHeader, "auth-header", 'H', true},
    {Key::Writable, "writable", 'W', false},           {Key::MaxClients, "max-clients", 'm', true},
    {Key::DetachTimeout, "detach-timeout", 'd', true}, {Key::Help, "help", 'h', false},
};

const OptionDef* findLong(std::string_view name) {
  for (const auto& def : kOptionDefs) {
    if (def.longName == name) return &def;
  }
  return nullptr;
}

const OptionDef* findShort(char name) {
  for (const auto& def : kOptionDefs) {
    if (def.shortName == name) return &def;
  }
  return nullptr;
}

// from_chars accepts no leading space or plus sign, and end must reach the end of the text, so
// "80x" is refused. For a port max is 65535, so 65536 fails here and the caller's narrowing cast
// loses nothing.
Result<unsigned long> parseNumber(std::string_view text, unsigned long max) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return failf("invalid number \"{}\"", text);
  }
  return value;
}

// Seconds, fractions allowed ("0.5"), at most a year.
Result<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The form !(seconds >= 0) also refuses NaN, which from_chars can read from "nan" and which a
  // plain seconds < 0 would let pass; infinity fails the upper limit.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !(seconds >= 0) ||
      seconds > 366.0 * 24 * 3600) {
    return failf("invalid number of seconds \"{}\"", text);
  }
  // Fractions of a millisecond are cut off: "0.5" gives 500, while "0.0004" gives 0, which means
  // the session is not kept.
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// "/" becomes "" and "/a/b/" becomes "/a/b". The routes begin with their own slash after the base
// path, so one left here would stop them from matching.
std::string trimBasePath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Errors state just the problem, since parseOptions adds the option's name. A failed check leaves
// o as it was, and a repeated option overwrites the earlier value.
Status apply(Options& o, const OptionDef& def, const std::string& value) {
  switch (def.key) {
    case Key::Interface:
      if (value.empty()) return fail("empty address");
      o.interface = value;
      return {};
    case Key::Port: {
      auto port = parseNumber(value, std::numeric_limits<uint16_t>::max());
      if (!port) return std::unexpected(port.error());
      o.port = static_cast<uint16_t>(*port);
      return {};
    }
    case Key::BasePath:
      if (!value.starts_with('/')) return failf("\"{}\" does not start with /", value);
      o.basePath = trimBasePath(value);
      return {};
    case Key::AuthHeader:
      if (value.empty()) return fail("empty header name");
      o.authHeader = value;
      return {};
    case Key::Writable:
      o.writable = true;
      return {};
    case Key::MaxClients: {
      auto count = parseNumber(value, std::numeric_limits<unsigned>::max());
      if (!count) return std::unexpected(count.error());
      o.maxClients = static_cast<unsigned>(*count);
      return {};
    }
    case Key::DetachTimeout: {
      auto timeout = parseSeconds(value);
      if (!timeout) return std::unexpected(timeout.error());
      o.detachTimeout = *timeout;
      return {};
    }
    case Key::Help:
      o.help = true;
      return {};
  }
  return {};
}

std::string displayName(const OptionDef& def) { return "--" + std::string(def.longName); }

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& arguments) {
  Options o;
  size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--") {
      ++i;
      break;
    }
    // A lone "-" counts as a command word, so word[1] below is there to read.
    if (!word.starts_with('-') || word == "-") break;

    const OptionDef* def = nullptr;
    std::optional<std::string> value;
    if (word.starts_with("--")) {
      const std::string_view body = std::string_view(word).substr(2);
      const size_t eq = body.find('=');
      def = findLong(body.substr(0, eq));
      // eq counts from after the two dashes, so eq + 2 is its place in word: "--foo=1" has eq 3,
      // and the error names "--foo".
      if (!def)
        return failf("unknown option {}",
                     word.substr(0, eq == std::string::npos ? word.size() : eq + 2));
      if (eq != std::string_view::npos) {
        if (!def->takesValue) return failf("option {} takes no value", displayName(*def));
        value = std::string(body.substr(eq + 1));
      }
    } else {
      def = findShort(word[1]);
      if (!def) return failf("unknown option -{}", word[1]);
      // "-p8101" gives the value "8101". Flags cannot be bundled: "-Wh" fails because -W takes no
      // value.
      if (word.size() > 2) {
        if (!def->takesValue) return failf("option -{} takes no value", word[1]);
        value = word.substr(2);
      }
    }
    // "--port=" already has a value, the empty one, and does not reach for the next word.
    // Otherwise the next word is taken even if it starts with a dash, so "-p -W" fails as an
    // invalid number.
    if (def->takesValue && !value) {
      if (i + 1 >= arguments.size()) return failf("option {} needs a value", displayName(*def));
      value = arguments[++i];
    }
    if (auto applied = apply(o, *def, value.value_or("")); !applied) {
      return std::unexpected(applied.error().wrap("option " + displayName(*def)));
    }
  }
  // i stands at the first word that is not an option, or just after "--", so dashes in the
  // command's own arguments are left alone.
  o.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  // Help needs no command, but a bad option before or after it still fails first.
  if (o.command.empty() && !o.help) return fail("no command given");
  return o;
}

Status takeAuthToken(Options& options, std::vector<std::string>& environment) {
  const std::string prefix = std::string(kAuthTokenVariable) + "=";
  std::erase_if(environment, [&](const std::string& entry) {
    if (!entry.starts_with(prefix)) return false;
    options.authToken = entry.substr(prefix.size());
    return true;
  });
  if (!options.authToken.empty() && options.authHeader.empty()) {
    return failf("{} needs --auth-header", kAuthTokenVariable);
  }
  return {};
}

std::string usageText() {
  return "Usage: pb-term [options] <command> [<arguments>...]\n"
         "Serves a terminal in the browser: the command runs on a PTY of its own for each\n"
         "client, which every browser of that client joins; the first one types.\n"
         "  -i, --interface ADDR     address to listen on (default 0.0.0.0)\n"
         "  -p, --port PORT          port to listen on, 0 for any (default 7681)\n"
         "  -b, --base-path PATH     path prefix of every page (default /)\n"
         "  -H, --auth-header NAME   refuse requests without this header; its value names the\n"
         "                           client and becomes TTYD_USER in the command's environment;\n"
         "                           with PB_TERM_AUTH_TOKEN set, only that value is admitted\n"
         "                           (and all who have it are one client)\n"
         "  -W, --writable           let the browser type into the command\n"
         "  -m, --max-clients N      refuse more than N browsers at once (default 0: no limit)\n"
         "  -d, --detach-timeout S   keep a session S seconds after its last browser has gone,\n"
         "                           for the same client to come back to (default 1800; 0: end\n"
         "                           it at once)\n"
         "  -h, --help               print this text\n";
}

}  // namespace pb::term
