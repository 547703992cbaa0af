// SPDX-License-Identifier: Apache-2.0
#pragma once
// The IPv4 addresses inside a named network namespace, read in-process: the
// calling thread steps into the namespace just long enough to open a route
// socket there and asks the kernel through it from home, so a page that needs
// the addresses of many namespaces starts neither a program nor a thread for each.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace pb {

// The IPv4 addresses of the namespace /run/netns/<name>, in interface order;
// fails when the namespace cannot be entered or its addresses not read.
Result<std::vector<std::string>> namespaceIPv4Addresses(const std::string& name);

}  // namespace pb
