// SPDX-License-Identifier: Apache-2.0
#pragma once
// Operator-settable app options: the declarations in the package's
// option.json, their current values (saved environment, then the package's
// .env, then the declared default) and the saved environment file the app
// receives at start. Every file here lies in a tree the app can write to, so
// each is reached by a descriptor walk that never follows a symbolic link.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_wire.hpp"
#include "router/apps/installed_app.hpp"

namespace pb {

struct appOption {
  std::string AttrName;
  json::Map Default;  // null when absent
  std::string Type;
  std::optional<json::Map> Min;
  std::optional<json::Map> Max;
  std::map<std::string, std::string> Label;
  bool Required = false;
  std::string Scope;
  std::string Value;
};

json::Ordered toJson(const appOption& option);
json::Ordered toJson(const std::vector<appOption>& options);
Result<std::vector<appOption>> parseAppOptions(std::string_view text);

// ^[A-Za-z_][A-Za-z0-9_]*$
bool isOptionName(std::string_view name);
// An optional sign and decimal digits that fit a 64-bit integer.
std::optional<long long> parseDecimalInt(std::string_view text);
// Text form of a declared default: strings as they are, booleans as
// true/false, numbers in shortest form with an exponent below 1e-4 and from
// 1e6 on (8080 → "8080", 1000000 → "1e+06").
std::string defaultText(const json::Map& value);

// Relative to the app directory.
struct optionPaths {
  std::vector<std::string> declarations;  // v<version>/app/option.json
  std::vector<std::string> environment;   // native-state/app-config/environment
  std::vector<std::string> packageEnv;    // v<version>/app/.env
};
optionPaths optionPathsFor(const InstalledApp& app);

// Name → value of an environment text; a line longer than 64 KiB ends it.
std::map<std::string, std::string> parseEnv(std::string_view text);
// parseEnv of the file at appDir/parts; empty when it cannot be read.
std::map<std::string, std::string> readEnv(const std::string& appDir,
                                           const std::vector<std::string>& parts);

struct LoadedOptions {
  std::vector<appOption> options;
  std::string environmentPath;
};

// Fails only on a missing or broken option.json.
Result<LoadedOptions> loadAppOptions(const std::string& appsDir, const InstalledApp& app);

// Writes one name=value line per option (a single newline for none) into the
// saved environment file, creating its directories, and gives the file to
// the app's user.
Status saveAppEnvironment(const std::string& appsDir, const InstalledApp& app,
                          const std::vector<appOption>& options);

// Checks the values an operator posted against the declarations and returns
// the options with their new values, or the refusal text.
Result<std::vector<appOption>> applyPostedOptions(std::vector<appOption> options,
                                                  const std::map<std::string, std::string>& posted);

}  // namespace pb
