#pragma once
// The process-wide objects every HTTP handler reaches, fixed at start-up.

#include "common/process_runner.hpp"
#include "router/blocklist.hpp"
#include "router/config.hpp"
#include "router/cvpkg_manager.hpp"
#include "router/network.hpp"

namespace pb {

struct RouterContext {
  const Settings& settings;
  CvpkgManager& manager;
  NetworkManager& network;
  ProcessRunner& runner;
  Blocklist& blocklist;
};

}  // namespace pb
