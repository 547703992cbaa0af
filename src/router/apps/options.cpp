// SPDX-License-Identifier: Apache-2.0
#include "router/apps/options.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <regex>

#include "common/fs.hpp"
#include "common/fs_beneath.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "router/apps/app_layout.hpp"

namespace pb {

namespace {

// Loads the options an app declares, gives each its current value, and checks and saves values
// posted for them. Loading parses the JSON declarations, then takes each value from the saved
// environment, the package's own file or the declared default, in that order. Posted values are
// laid over that list, and saving writes the whole list as NAME=value lines, which the next load
// reads back. Saving checks no names or values itself, so applyPostedOptions has to come first.
constexpr size_t kMaxEnvLine = 65536;

const std::regex& optionNamePattern() {
  static const std::regex pattern("^[A-Za-z_][A-Za-z0-9_]*$");
  return pattern;
}

// The full path serves messages and results; files are opened by their path relative to the app
// directory.
std::string joinPath(const std::string& base, const std::vector<std::string>& parts) {
  std::string out = base;
  for (const auto& part : parts) out += "/" + part;
  return out;
}

// One file below the app directory, opened in one step without following a
// link the app planted anywhere on the way; such a link reads as absent.
Result<std::string> readBeneath(int appDir, const std::string& appDirPath,
                                const std::vector<std::string>& parts) {
  const std::string path = joinPath(appDirPath, parts);
  std::string relative = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) relative += "/" + parts[i];
  auto fd = fs::openRegularBeneath(appDir, relative, O_RDONLY, path);
  if (!fd) return std::unexpected(fd.error());
  return fs::readAll(fd->get(), path);
}

// An absent key and an explicit null both come back as JSON null. The result never holds an error,
// which is why callers dereference it unchecked.
Result<json::Map> optionalValue(const json::Map& object, std::string_view key) {
  const json::Map* v = json::findKey(object, key);
  return v ? *v : json::Map(nullptr);
}

}  // namespace

bool isOptionName(std::string_view name) {
  return std::regex_match(name.begin(), name.end(), optionNamePattern());
}

std::optional<long long> parseDecimalInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Without the second sign test, "+-5" would lose its plus and parse as -5. A lone sign or an
  // empty text ends here too.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  // Parsed with the sign in place so the most negative value still fits.
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  long long value = 0;
  const char* end = signedDigits.data() + signedDigits.size();
  const auto [ptr, ec] = std::from_chars(signedDigits.data(), end, value);
  // Both tests are needed: "12x" parses as 12 but stops before the end, while a number too large
  // for long long sets ec.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string defaultText(const json::Map& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) {
    const double d = value.get<double>();
    // Infinity and NaN have no exponent for the search below to find.
    if (!std::isfinite(d)) return json::compact(value);
    char sci[64];
    const auto sciEnd = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const std::string_view sciText(sci, static_cast<size_t>(sciEnd - sci));
    const auto e = sciText.find('e');
    int exponent = 0;
    // from_chars accepts a minus but no plus, so the plus is stepped over: "2.5e+05" is read from
    // "05", "1e-05" from "-05".
    std::from_chars(sciText.data() + e + (sciText[e + 1] == '+' ? 2 : 1), sciEnd, exponent);
    // 1000000 has exponent 6 and stays "1e+06"; 250000 has exponent 5 and goes on to become
    // "250000". At the low end 0.0001 is still written out, while 0.00001 stays "1e-05".
    if (exponent < -4 || exponent >= 6) return std::string(sciText);  // to_chars gives e+06
    char fixed[400];
    const auto fixedEnd =
        std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed).ptr;
    return std::string(fixed, fixedEnd);
  }
  return json::compact(value);
}

json::Ordered toJson(const appOption& option) {
  json::Ordered out;
  out["attrname"] = option.AttrName;
  // The two JSON types differ, so the value crosses over as text.
  out["default"] = json::Ordered::parse(option.Default.dump());
  out["type"] = option.Type;
  if (option.Min) out["min"] = json::Ordered::parse(option.Min->dump());
  if (option.Max) out["max"] = json::Ordered::parse(option.Max->dump());
  if (!option.Label.empty()) {
    json::Ordered label = json::Ordered::object();
    for (const auto& [lang, text] : option.Label) label[lang] = text;
    out["label"] = label;
  }
  if (option.Required) out["required"] = true;
  if (!option.Scope.empty()) out["scope"] = option.Scope;
  if (!option.Value.empty()) out["value"] = option.Value;
  return out;
}

json::Ordered toJson(const std::vector<appOption>& options) {
  json::Ordered list = json::Ordered::array();
  for (const auto& option : options) list.push_back(toJson(option));
  return list;
}

Result<std::vector<appOption>> parseAppOptions(std::string_view text) {
  const auto parsed = json::parse(text);
  if (!parsed) return fail("invalid JSON");
  if (!parsed->is_array())
    return failf("json: cannot unmarshal {} into a list of options", parsed->type_name());
  std::vector<appOption> options;
  for (const auto& item : *parsed) {
    if (!item.is_object())
      return failf("json: cannot unmarshal {} into an option", item.type_name());
    appOption option;
    // The braced list is built first, so all five fields are read before an error is looked at;
    // the first failure in this order is reported.
    for (auto read : {json::readStrict(item, "attrname", option.AttrName),
                      json::readStrict(item, "type", option.Type),
                      json::readStrict(item, "scope", option.Scope),
                      json::readStrict(item, "value", option.Value),
                      json::readStrict(item, "required", option.Required)}) {
      if (!read) return std::unexpected(read.error().wrap("json"));
    }
    // Stays null when nothing is declared, which loadAppOptions takes as having no default.
    option.Default = *optionalValue(item, "default");
    if (auto v = *optionalValue(item, "min"); !v.is_null()) option.Min = v;
    if (auto v = *optionalValue(item, "max"); !v.is_null()) option.Max = v;
    if (const json::Map* label = json::findKey(item, "label"); label && !label->is_null()) {
      if (!label->is_object())
        return std::unexpected(json::typeError(*label, "label", "map").wrap("json"));
      for (const auto& [lang, value] : label->items()) {
        if (!value.is_string()) return fail("json: cannot unmarshal into a label text");
        option.Label[lang] = value.get<std::string>();
      }
    }
    options.push_back(std::move(option));
  }
  return options;
}

optionPaths optionPathsFor(const InstalledApp& app) {
  const std::string version = versionDirName(app.Version);
  // The environment lies outside the version directory, so removing an old version during an
  // upgrade leaves the saved values in place.
  return {{version, "app", "option.json"},
          {"native-state", "app-config", "environment"},
          {version, "app", ".env"}};
}

std::map<std::string, std::string> parseEnv(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // An overlong line ends the parse, and the names read before it are kept.
    if (line.size() > kMaxEnvLine) break;
    // Advances before any of the skips below, so a skipped line cannot be read again.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string trimmed = text::trimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = text::trimSpace(std::string_view(trimmed).substr(0, eq));
    if (!isOptionName(name)) continue;
    // Splits at the first '=', so "A=b=c" gives "b=c". Blanks right after the '=' belong to the
    // value, those at the end of the line do not. A later line with the same name wins.
    out[name] = trimmed.substr(eq + 1);
  }
  return out;
}

std::map<std::string, std::string> readEnv(int appDir, const std::string& appDirPath,
                                           const std::vector<std::string>& parts) {
  const auto text = readBeneath(appDir, appDirPath, parts);
  // A file that cannot be read counts as one without entries, so an app that has saved nothing yet
  // still loads.
  if (!text) return {};
  return parseEnv(*text);
}

Result<LoadedOptions> loadAppOptions(const std::string& appsDir, const InstalledApp& app) {
  const std::string appDir = appsDir + "/" + app.ID;
  const optionPaths paths = optionPathsFor(app);
  // Held open so that all three files are looked up below the same directory, even if its path is
  // replaced meanwhile.
  const UniqueFd dir(::open(appDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(sysError("open " + joinPath(appDir, paths.declarations), errno));
  const auto text = readBeneath(dir.get(), appDir, paths.declarations);
  if (!text) return std::unexpected(text.error());
  auto options = parseAppOptions(*text);
  if (!options) return std::unexpected(options.error());
  const auto saved = readEnv(dir.get(), appDir, paths.environment);
  const auto packaged = readEnv(dir.get(), appDir, paths.packageEnv);
  for (auto& option : *options) {
    // Being present decides, not being non-empty: a saved "PORT=" yields an empty value and hides
    // a packaged "PORT=8080". An option found in neither file and without a default keeps the
    // value from its declaration.
    if (auto it = saved.find(option.AttrName); it != saved.end()) {
      option.Value = it->second;
    } else if (auto pit = packaged.find(option.AttrName); pit != packaged.end()) {
      option.Value = pit->second;
    } else if (!option.Default.is_null()) {
      option.Value = defaultText(option.Default);
    }
  }
  return LoadedOptions{std::move(*options), joinPath(appDir, paths.environment)};
}

Result<std::vector<appOption>> applyPostedOptions(
    std::vector<appOption> options, const std::map<std::string, std::string>& posted) {
  for (auto& option : options) {
    // An option that was not posted keeps its loaded value, and that value goes through the same
    // checks. Posted names that match no option are ignored.
    if (auto it = posted.find(option.AttrName); it != posted.end()) option.Value = it->second;
    const std::string& name = option.AttrName;
    // Each option becomes one line of the file, so a line break in a value would start another
    // entry: "x\nHOME=/tmp" would also set HOME.
    if (!isOptionName(name) || option.Value.find_first_of("\r\n") != std::string::npos) {
      return fail("invalid option: " + name);
    }
    if (option.Required && option.Value.empty()) return fail("required: " + name);
    // Empty text does not parse, so an integer option needs a number even when it is not required.
    if (option.Type == "integer" && !parseDecimalInt(option.Value))
      return fail("not integer: " + name);
  }
  return options;
}

Status saveAppEnvironment(const std::string& appsDir, const InstalledApp& app,
                          const std::vector<appOption>& options) {
  const std::string appDir = appsDir + "/" + app.ID;
  const auto parts = optionPathsFor(app).environment;
  std::string dirs = parts.front();
  // Stops before the last part, which is the file name: this yields "native-state/app-config", and
  // "environment" is opened inside it.
  for (size_t i = 1; i + 1 < parts.size(); ++i) dirs += "/" + parts[i];
  const std::string& name = parts.back();
  const std::string path = joinPath(appDir, parts);
  auto dir = fs::ensureDirBeneath(appDir, dirs, {});
  if (!dir) return std::unexpected(dir.error());

  // Whatever the app left under this name that is not a plain file (a link,
  // a FIFO, a directory) goes, so the write below lands in a fresh file.
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    ::unlinkat(dir->get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  }
  // The name can change again after the check above: O_NOFOLLOW makes a link fail to open, and
  // O_NONBLOCK keeps a FIFO without a reader from blocking the call. O_TRUNC is left out because
  // the file is emptied only once fstat has shown it to be regular.
  UniqueFd fd(::openat(dir->get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(sysError("open " + path, errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return failf("open {}: not a regular file", path);
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(sysError("truncate " + path, errno));
  ::fchmod(fd.get(), 0644);

  std::string text;
  for (const auto& option : options) text += option.AttrName + "=" + option.Value + "\n";
  // With no options the file holds one blank line, which parseEnv skips.
  if (options.empty()) text = "\n";
  if (auto s = fs::writeAll(fd.get(), text); !s) return std::unexpected(s.error().wrap(path));
  // The app's user gets the file only after it is written; a failed change of owner does not fail
  // the save.
  bestEffort(::fchown(fd.get(), static_cast<uid_t>(app.UID), static_cast<gid_t>(app.UID)));
  return {};
}

}  // namespace pb
