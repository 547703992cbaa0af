// SPDX-License-Identifier: Apache-2.0
#include "common/flags.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "common/go_text.hpp"

namespace pb {

namespace {

class StringFlag final : public FlagValue {
 public:
  explicit StringFlag(std::string* target) : target_(target) {}
  Status set(const std::string& text) override {
    *target_ = text;
    return {};
  }
  std::string text() const override { return *target_; }
  std::string typeName() const override { return "string"; }
  bool quotesDefault() const override { return true; }

 private:
  std::string* target_;
};

class BoolFlag final : public FlagValue {
 public:
  explicit BoolFlag(bool* target) : target_(target) {}
  Status set(const std::string& text) override {
    // Exact spellings only: "tRUE" or "yes" is a parse error, which parseOne extends with the
    // flag's name and the quoted value.
    static const std::map<std::string, bool> kWords = {
        {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
        {"true", true}, {"True", true},   {"0", false},     {"f", false},
        {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
    const auto it = kWords.find(text);
    if (it == kWords.end()) return fail("parse error");
    *target_ = it->second;
    return {};
  }
  std::string text() const override { return *target_ ? "true" : "false"; }
  std::string typeName() const override { return ""; }
  bool isSwitch() const override { return true; }

 private:
  bool* target_;
};

class IntFlag final : public FlagValue {
 public:
  explicit IntFlag(long long* target) : target_(target) {}
  Status set(const std::string& text) override {
    // Base prefixes are accepted like the usual integer options do: 0x1f, 0o17, 0b11, 017.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int base = 10;
    // A lone "0" stays decimal. Otherwise a leading zero picks the base: "0x1f" drops two
    // characters and reads "1f" in base 16 as 31, while "017" drops one and reads "17" in base 8
    // as 15. The sign is already gone, so "-0x10" gives -16.
    if (digits.size() > 1 && digits[0] == '0') {
      const char p = static_cast<char>(std::tolower(digits[1]));
      base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
      digits.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
    }
    unsigned long long magnitude = 0;
    const auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // On overflow from_chars still moves ptr past all the digits, so trailing junk is reported as
    // a parse error even after a number that is too large. The empty check catches a bare sign or
    // "0x".
    if (digits.empty() || ec == std::errc::invalid_argument ||
        ptr != digits.data() + digits.size()) {
      return fail("parse error");
    }
    // The negative range reaches one further than the positive. For that last value, 0 - magnitude
    // wraps to the same bit pattern, which converts to the smallest long long without negating a
    // signed number.
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (ec == std::errc::result_out_of_range || magnitude > limit)
      return fail("value out of range");
    *target_ = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return {};
  }
  std::string text() const override { return std::to_string(*target_); }
  std::string typeName() const override { return "int"; }

 private:
  long long* target_;
};

// A default equal to the empty value of its kind is not shown.
bool isZeroDefault(const FlagValue& value, const std::string& defaultText) {
  if (value.isSwitch()) return defaultText == "false";
  if (value.typeName() == "int") return defaultText == "0";
  // Reached by strings, lists and custom kinds, so a string default of "0" is still shown.
  return defaultText.empty();
}

}  // namespace

Status ListFlag::set(const std::string& text) {
  // Values already in the target stay in front; an option on the command line adds to them and
  // does not replace them.
  target_->push_back(text);
  return {};
}

std::string ListFlag::text() const {
  std::string joined;
  for (const auto& item : *target_) {
    if (!joined.empty()) joined += ',';
    joined += item;
  }
  return joined;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::addValue(const std::string& name, std::unique_ptr<FlagValue> value,
                       std::string usage) {
  // Taken now because text() follows the target and would show parsed values later, and before the
  // move below empties the pointer. Registering a name again replaces its earlier entry.
  std::string defaultText = value->text();
  entries_[name] = Entry{std::move(value), std::move(usage), std::move(defaultText)};
}

void FlagSet::addString(const std::string& name, std::string* target, std::string usage) {
  addValue(name, std::make_unique<StringFlag>(target), std::move(usage));
}

void FlagSet::addBool(const std::string& name, bool* target, std::string usage) {
  addValue(name, std::make_unique<BoolFlag>(target), std::move(usage));
}

void FlagSet::addInt(const std::string& name, long long* target, std::string usage) {
  addValue(name, std::make_unique<IntFlag>(target), std::move(usage));
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, entry] : entries_) {
    std::string line = "  -" + name;
    std::string usage = entry.usage;
    std::string typeName = entry.value->typeName();
    // A `word` in back quotes inside the help text names the placeholder.
    if (const auto open = usage.find('`'); open != std::string::npos) {
      // "read `file` first" gives the placeholder file and the text "read file first". A single
      // unpaired quote is left as it stands.
      if (const auto close = usage.find('`', open + 1); close != std::string::npos) {
        typeName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + typeName + usage.substr(close + 1);
      }
    }
    if (!typeName.empty()) line += " " + typeName;
    // Only a one-letter option without a placeholder, such as "  -v" with its four characters, has
    // its help text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!isZeroDefault(*entry.value, entry.defaultText)) {
      line +=
          " (default " +
          (entry.value->quotesDefault() ? gotext::quote(entry.defaultText) : entry.defaultText) +
          ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + defaults();
}

Status FlagSet::parseOne(std::vector<std::string>::const_iterator& it,
                         std::vector<std::string>::const_iterator end, bool& stop, bool& help) {
  const std::string& arg = *it;
  // A lone "-" counts as an ordinary argument. The iterator is not advanced, so this argument
  // becomes the first in rest_.
  if (arg.size() < 2 || arg[0] != '-') {
    stop = true;
    return {};
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      // Steps over "--" itself, so it does not appear among the remaining arguments.
      ++it;
      stop = true;
      return {};
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
  ++it;

  std::string value;
  bool hasValue = false;
  // Splits at the first "=", so "-e=A=B" gives e the value "A=B".
  if (const auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  const auto entry = entries_.find(name);
  if (entry == entries_.end()) {
    // Checked only after the lookup fails, so a program can register its own "h" or "help".
    if (name == "help" || name == "h") {
      help = true;
      return {};
    }
    return fail("flag provided but not defined: -" + name);
  }
  FlagValue& flag = *entry->second.value;
  // A switch takes a value only after "=". In "-v false" the word false is left alone and ends the
  // parsing as the first non-option.
  if (flag.isSwitch()) {
    if (hasValue) {
      if (auto s = flag.set(value); !s) {
        return failf("invalid boolean value {} for -{}: {}", gotext::quote(value), name,
                     s.error().message());
      }
    } else {
      (void)flag.set("true");
    }
    return {};
  }
  // The next argument is taken whatever it looks like: "-o -v" sets o to "-v". With "-o=" hasValue
  // is already true, so the empty string is the value and nothing more is consumed.
  if (!hasValue && it != end) {
    value = *it++;
    hasValue = true;
  }
  if (!hasValue) return fail("flag needs an argument: -" + name);
  if (auto s = flag.set(value); !s) {
    return failf("invalid value {} for flag -{}: {}", gotext::quote(value), name,
                 s.error().message());
  }
  return {};
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& arguments, std::ostream& out) {
  auto it = arguments.begin();
  while (it != arguments.end()) {
    bool stop = false;
    bool help = false;
    if (auto s = parseOne(it, arguments.end(), stop, help); !s) {
      out << s.error().message() << "\n" << usage();
      return Outcome::Error;
    }
    if (help) {
      out << usage();
      return Outcome::Help;
    }
    if (stop) break;
  }
  // Set only on success; after help or an error args() keeps what it held before.
  rest_.assign(it, arguments.end());
  return Outcome::Parsed;
}

void FlagSet::parseOrExit(const std::vector<std::string>& arguments) {
  switch (parse(arguments, std::cerr)) {
    case Outcome::Parsed:
      return;
    case Outcome::Help:
      std::exit(0);
    case Outcome::Error:
      std::exit(2);
  }
}

}  // namespace pb
