#pragma once
// Runtime levels: 0 and 1 run in the sandbox, 2 runs natively on the host
// and must be confirmed. Levels change only while an app is stopped.

#include <map>
#include <string>

#include "router/apps/cvpkg_manager.hpp"
#include "router/apps/registry.hpp"

namespace pb {

constexpr int kMaxRuntimeLevel = 2;

enum class ModeChange { Changed, NotInstalled, Running, Unconfirmed };

// Gives one stopped app `mode` (0..kMaxRuntimeLevel) and saves the index;
// level 2 needs `confirm`. The state check and the change are one step under
// the registry lock, so a start cannot slip in between.
ModeChange setRuntimeMode(Registry& registry, const std::string& appID, int mode, bool confirm);

// setRuntimeMode, then the finish of a level-2 run the app left open: its
// rules and daemons must not outlive the level they were started at.
ModeChange changeRuntimeMode(CvpkgManager& manager, const std::string& appID, int mode,
                             bool confirm);

struct GlobalLevel {
  int level = 0;       // the first app's level, 0 with no apps
  bool mixed = false;  // some app has another one
};
GlobalLevel globalRuntimeLevel(Registry& registry);

// Stops every app, then gives all of them `level` and the state "stopped";
// app id → "ok" or "stop: <error>".
std::map<std::string, std::string> setAllRuntimeModes(CvpkgManager& manager, int level);

}  // namespace pb
