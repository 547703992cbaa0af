// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the router is and who logs in. Each setting is taken from the first
// of: the command-line options, the environment (PB_URL, PB_USER,
// PB_PASSWORD_FILE), ~/.config/proofbed/client.conf, /etc/proofbed/client.conf.
// A password never comes from the command line except through the option
// that says it is insecure; it is read from a file (or a config file, which
// can be kept private).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.hpp"
#include "cli/exit_status.hpp"

namespace pb::cli {

struct Connection {
  std::string url;  // http://host:port, no trailing slash
  std::string user;
  std::string password;
};

inline constexpr const char* kDefaultURL = "http://127.0.0.1:7600";
inline constexpr const char* kDefaultUser = "admin";
// Where the package puts the router's own password (readable by root only).
inline constexpr const char* kInstalledPasswordFile = "/etc/proofbed/password";

// The options every command that talks to the router accepts.
std::vector<OptionRule> connectionOptions();

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

struct ConnectionSources {
  EnvLookup env;
  // Config files, most important first.
  std::vector<std::string> configFiles;
  std::string fallbackPasswordFile = kInstalledPasswordFile;
};

// The process environment and the usual config files.
ConnectionSources defaultConnectionSources();

Outcome<Connection> resolveConnection(const Arguments& args, const ConnectionSources& sources);

}  // namespace pb::cli
