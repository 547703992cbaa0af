// SPDX-License-Identifier: Apache-2.0
#pragma once
// `pb-router --teardown`: what the router leaves on the host between its
// runs, taken away for good for the removal of the router: the app network
// (the bridge br-pb, its NAT and forwarding rules, every app-* namespace)
// and the debug terminals' servers, which outlive the router that started
// them.
//
// An action, not a setting, so it is an argument while every setting stays in
// the environment: one left in the service's settings file would turn every
// later start into a teardown.

#include <string>

#include "common/error.hpp"
#include "common/process_runner.hpp"
#include "router/config.hpp"
#include "router/sys/system_calls.hpp"

namespace pb {

inline constexpr const char* kTeardownOption = "--teardown";

// Refused while a router holds the data directory (it would lose its
// network under its apps) or an app of the data directory still runs (its
// processes would keep the namespace alive): the removal stops both first.
// The data directory is held while the network goes, so no router starts
// meanwhile. Returns what went, as one line for the operator.
Result<std::string> teardownForRemoval(const Settings& settings, ProcessRunner& runner,
                                       SystemCalls& sys);

}  // namespace pb
