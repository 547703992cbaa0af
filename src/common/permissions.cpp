// SPDX-License-Identifier: Apache-2.0
#include "common/permissions.hpp"

namespace pb {

// Maps permission names to tiers, and tiers to their names and levels. The table is the single
// source for the lookup: permissionTier scans it from the top and returns the tier of the first
// exact match, so a new permission needs an entry there and nothing else.
std::string_view tierName(PermissionTier tier) {
  switch (tier) {
    case PermissionTier::Basic:
      return "basic";
    case PermissionTier::Network:
      return "network";
    case PermissionTier::Host:
      return "host";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compiler
  // warnings can point out a tier added without a case.
  return "";
}

int tierLevel(PermissionTier tier) {
  switch (tier) {
    case PermissionTier::Basic:
      return 0;
    case PermissionTier::Network:
      return 1;
    case PermissionTier::Host:
      return 2;
  }
  return 0;
}

const std::vector<std::pair<std::string, PermissionTier>>& permissionTable() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::pair<std::string, PermissionTier>> kTable = {
      {"shell", PermissionTier::Basic},
      {"write-overlay", PermissionTier::Basic},
      {"read-defaults", PermissionTier::Basic},
      {"network-loopback", PermissionTier::Basic},
      {"network-host", PermissionTier::Basic},
      {"raw-socket", PermissionTier::Basic},
      {"port-bind", PermissionTier::Basic},
      {"filesystem-temp", PermissionTier::Basic},
      {"net-admin", PermissionTier::Network},
      {"privileged-ports", PermissionTier::Network},
      {"device-tty", PermissionTier::Network},
      {"modify-system-files", PermissionTier::Host},
      {"bind-host-fs", PermissionTier::Host},
      {"kernel-modules", PermissionTier::Host},
      {"host-network-stack", PermissionTier::Host},
  };
  return kTable;
}

std::optional<PermissionTier> permissionTier(std::string_view name) {
  for (const auto& [permission, tier] : permissionTable()) {
    if (permission == name) return tier;
  }
  return std::nullopt;
}

}  // namespace pb
