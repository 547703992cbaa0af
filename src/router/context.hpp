// SPDX-License-Identifier: Apache-2.0
#pragma once
// The process-wide objects every HTTP handler reaches, fixed at start-up.

#include "common/process_runner.hpp"
#include "router/apps/blocklist.hpp"
#include "router/config.hpp"
#include "router/manager/cvpkg_manager.hpp"
#include "router/network/network.hpp"
#include "router/network_trace/network_trace.hpp"
#include "router/terminal/debug_terminals.hpp"
#include "router/web/app_web_endpoints.hpp"

namespace pb {

struct RouterContext {
  const Settings& settings;
  CvpkgManager& manager;
  NetworkManager& network;
  ProcessRunner& runner;
  Blocklist& blocklist;
  DebugTerminals& terminals;
  // Null when the kernel's connection tracking could not be had.
  NetworkTrace* networkTrace;
  // Made with the context from the members above, so it is there for every
  // handler without a line of its own at start-up.
  AppWebEndpoints appWeb{manager, settings};
};

}  // namespace pb
