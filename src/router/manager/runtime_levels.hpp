// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runtime levels: 0 and 1 run in the sandbox, 2 runs on the host itself
// and must be confirmed. Levels change only while an app is stopped.

#include <string>

#include "router/apps/registry.hpp"

namespace pb {

constexpr int kMaxRuntimeLevel = 2;

enum class ModeChange { Changed, NotInstalled, Running, Unconfirmed };

// Gives one stopped app `mode` (0..kMaxRuntimeLevel) and saves the index;
// level 2 needs `confirm`. The state check and the change are one step under
// the registry lock, so a start cannot slip in between.
ModeChange setRuntimeMode(Registry& registry, const std::string& appID, int mode, bool confirm);

struct GlobalLevel {
  int level = 0;       // the first app's level, 0 with no apps
  bool mixed = false;  // some app has another one
};
GlobalLevel globalRuntimeLevel(Registry& registry);

}  // namespace pb
