#pragma once
// The connection mark of a level-2 run: its processes run on the host,
// where no address tells them apart, so the cgroup of the run marks their
// connections, and the tracking events carry the mark.

#include <cstdint>

namespace pb {

inline constexpr uint32_t kHostRunMarkBase = 0x70620000;
inline constexpr uint32_t kHostRunMarkMask = 0xffffff00;

// The base plus the app's host number (11..254), so each app has its own.
constexpr uint32_t hostRunMark(int hostNum) {
  return kHostRunMarkBase | static_cast<uint32_t>(hostNum & 0xff);
}

}  // namespace pb
