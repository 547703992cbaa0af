#pragma once
// What /api/system reports about the router and its network.

#include "common/json_wire.hpp"
#include "router/context.hpp"

namespace pb {

// Fields that cannot be read (version marker, program file) are empty strings.
json::Ordered systemInfo(const RouterContext& context);

}  // namespace pb
