// SPDX-License-Identifier: Apache-2.0
#pragma once
// The capability names an app may ask for, and the numbers the kernel knows
// them by.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pb::exec {

// "net_admin", " NET_ADMIN " and "cap_net_admin" all become "CAP_NET_ADMIN".
std::string normaliseCapName(std::string_view name);

// The capability number of a name, or nothing for a name outside the table.
// CAP_DAC_READ_SEARCH is deliberately absent: with it a process can open any
// file by handle (open_by_handle_at), which walks straight out of a changed root.
std::optional<int> resolveCap(std::string_view name);

// Resolves a comma-separated list in order; empty items are skipped and the
// first unknown name fails with "unknown capability: NAME" (the trimmed name).
Result<std::vector<int>> resolveCapList(std::string_view list);

}  // namespace pb::exec
