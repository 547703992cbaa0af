// SPDX-License-Identifier: Apache-2.0
#include "shim/decision.hpp"

#include <algorithm>

namespace pb::shim {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

Decision decideAction(const ShimConfig& config, std::string_view name,
                      std::span<const std::string> args) {
  const std::string command(name);
  if (contains(config.blockAlways, name)) {
    return {Action::Block, command + " is destructive (blocked)"};
  }
  if (contains(config.fakeAlways, name)) {
    return {Action::Fake, command + " is a system-control command (fake OK)"};
  }
  if (contains(config.passthroughCmds, name)) {
    // Keywords are plain substrings of the joined arguments, so "veth0"
    // counts as naming eth0: a false alarm is cheaper than touching the host.
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += args[i];
    }
    for (const auto& keyword : config.hostKeywords) {
      if (joined.find(keyword) != std::string::npos) {
        return {Action::Fake, "references host resource (" + keyword + ")"};
      }
    }
    return {Action::Execute, "executing in sandbox namespace"};
  }
  return {Action::Execute, "default passthrough"};
}

}  // namespace pb::shim
