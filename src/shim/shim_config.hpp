// SPDX-License-Identifier: Apache-2.0
#pragma once
// The shim's four command lists and how a configuration file replaces them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pb::shim {

struct ShimConfig {
  std::vector<std::string> fakeAlways;
  std::vector<std::string> blockAlways;
  std::vector<std::string> hostKeywords;
  std::vector<std::string> passthroughCmds;

  bool operator==(const ShimConfig&) const = default;
};

// The built-in lists, used wherever the file does not give a list of its own.
ShimConfig defaultConfig();

// Applies a configuration text to the defaults: each list the text gives with
// at least one element replaces its default; anything that does not decode
// (bad JSON, a value of the wrong type) leaves every default in place.
ShimConfig parseConfig(std::string_view text);

// Reads and applies the file; an unreadable file means the defaults.
ShimConfig loadConfig(const char* path);

// The configuration file as the base root file system ships it.
std::string configFileText(const ShimConfig& config);

}  // namespace pb::shim
