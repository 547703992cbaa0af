// SPDX-License-Identifier: Apache-2.0
#pragma once
// The fixed vocabulary of permissions and the tier each belongs to. The tier
// follows the table, never the wording of a name ("network-host" is basic).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pb {

enum class PermissionTier { Basic, Network, Host };

// "basic", "network", "host".
std::string_view tierName(PermissionTier tier);
// The runtime level a tier corresponds to: 0, 1, 2.
int tierLevel(PermissionTier tier);

// Exact, case-sensitive lookup; nullopt for a name outside the table.
std::optional<PermissionTier> permissionTier(std::string_view name);

// All fifteen entries.
const std::vector<std::pair<std::string, PermissionTier>>& permissionTable();

}  // namespace pb
