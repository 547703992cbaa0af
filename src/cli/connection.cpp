// SPDX-License-Identifier: Apache-2.0
#include "cli/connection.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "common/file_bytes.hpp"
#include "common/text.hpp"

namespace pb::cli {

namespace {

using Settings = std::map<std::string, std::string>;

const std::vector<std::string> kConfigKeys = {"url", "user", "password_file", "password"};

Outcome<Settings> readConfigFile(const std::string& path) {
  std::ifstream in(path);
  Settings settings;
  if (!in) return settings;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string trimmed = text::trimSpace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const auto equals = trimmed.find('=');
    const std::string key = text::trimSpace(trimmed.substr(0, equals));
    if (equals == std::string::npos ||
        std::find(kConfigKeys.begin(), kConfigKeys.end(), key) == kConfigKeys.end()) {
      return usageError(
          fmt::format("{}:{}: expected one of url, user, password_file, password "
                      "followed by = and a value",
                      path, number));
    }
    settings[key] = text::trimSpace(trimmed.substr(equals + 1));
  }
  return settings;
}

Outcome<std::string> readPasswordFile(const std::string& path) {
  auto bytes = readWholeFile(path);
  if (!bytes) return usageError("password file: " + bytes.error().message());
  std::string password = std::move(*bytes);
  // One line as written by an editor or echo: the line break is not part of it.
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  return password;
}

}  // namespace

std::vector<OptionRule> connectionOptions() {
  return {{"url", 0, true},
          {"user", 0, true},
          {"password-file", 0, true},
          {"password-insecure", 0, true}};
}

ConnectionSources defaultConnectionSources() {
  ConnectionSources sources;
  sources.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  };
  if (const auto home = sources.env("HOME")) {
    sources.configFiles.push_back(*home + "/.config/proofbed/client.conf");
  }
  sources.configFiles.push_back("/etc/proofbed/client.conf");
  return sources;
}

Outcome<Connection> resolveConnection(const Arguments& args, const ConnectionSources& sources) {
  std::vector<Settings> configs;
  for (const auto& path : sources.configFiles) {
    auto settings = readConfigFile(path);
    if (!settings) return std::unexpected(settings.error());
    configs.push_back(std::move(*settings));
  }
  auto pick = [&](const char* option, const char* env,
                  const char* key) -> std::optional<std::string> {
    if (auto value = args.value(option)) return value;
    if (env) {
      if (auto value = sources.env(env)) return value;
    }
    for (const auto& config : configs) {
      if (const auto it = config.find(key); it != config.end()) return it->second;
    }
    return std::nullopt;
  };

  Connection connection;
  connection.url = pick("url", "PB_URL", "url").value_or(kDefaultURL);
  while (connection.url.ends_with('/')) connection.url.pop_back();
  if (!connection.url.starts_with("http://") && !connection.url.starts_with("https://")) {
    return usageError("router address must start with http:// or https://: " + connection.url);
  }
  connection.user = pick("user", "PB_USER", "user").value_or(kDefaultUser);

  if (auto insecure = args.value("password-insecure")) {
    connection.password = *insecure;
  } else if (auto file = pick("password-file", "PB_PASSWORD_FILE", "password_file")) {
    auto password = readPasswordFile(*file);
    if (!password) return std::unexpected(password.error());
    connection.password = std::move(*password);
  } else if (auto inConfig = pick("password", nullptr, "password")) {
    connection.password = *inConfig;
  } else if (::access(sources.fallbackPasswordFile.c_str(), R_OK) == 0) {
    auto password = readPasswordFile(sources.fallbackPasswordFile);
    if (!password) return std::unexpected(password.error());
    connection.password = std::move(*password);
  }
  return connection;
}

}  // namespace pb::cli
