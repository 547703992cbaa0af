// SPDX-License-Identifier: Apache-2.0
#pragma once
// The connection marks that tell traffic apart where no address does: a
// level-2 run's on the host, and a debug terminal's in the app's namespace.
// A cgroup rule sets them (marked_cgroup.hpp); the tracking events carry them.

#include <cstdint>

namespace pb {

inline constexpr uint32_t kMarkMask = 0xffffff00;
inline constexpr uint32_t kHostRunMarkBase = 0x70620000;
inline constexpr uint32_t kTerminalMarkBase = 0x70740000;

// The base plus the app's host number (11..254), so each app has its own.
constexpr uint32_t hostRunMark(int hostNum) {
  return kHostRunMarkBase | static_cast<uint32_t>(hostNum & 0xff);
}
constexpr uint32_t terminalMark(int hostNum) {
  return kTerminalMarkBase | static_cast<uint32_t>(hostNum & 0xff);
}

}  // namespace pb
