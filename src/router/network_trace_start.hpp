// SPDX-License-Identifier: Apache-2.0
#pragma once
// The router's start-up of the network trace: the apps' DNS server on the
// bridge, named by the sandboxes' resolv.conf, the connection listener, and
// the hooks that tell the recorder where each app runs.

#include <memory>

#include "router/config.hpp"
#include "router/manager/cvpkg_manager.hpp"
#include "router/network/network.hpp"
#include "router/network_trace/network_trace.hpp"

namespace pb {

// Null, with the reason logged, when connection tracking cannot be had:
// the apps then run untraced, never stopped.
std::unique_ptr<NetworkTrace> startNetworkTrace(const Settings& settings,
                                                const NetworkManager& network,
                                                ProcessRunner& runner);

// Set once, before any app starts.
void followAppRuns(NetworkTrace& trace, CvpkgManager& manager);

}  // namespace pb
