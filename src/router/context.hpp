#pragma once
// The process-wide objects every HTTP handler reaches, fixed at start-up.

#include "common/process_runner.hpp"
#include "router/apps/blocklist.hpp"
#include "router/config.hpp"
#include "router/manager/cvpkg_manager.hpp"
#include "router/network/network.hpp"
#include "router/terminal/debug_terminals.hpp"

namespace pb {

struct RouterContext {
  const Settings& settings;
  CvpkgManager& manager;
  NetworkManager& network;
  ProcessRunner& runner;
  Blocklist& blocklist;
  DebugTerminals& terminals;
};

}  // namespace pb
