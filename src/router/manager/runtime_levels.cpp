// SPDX-License-Identifier: Apache-2.0
#include "router/manager/runtime_levels.hpp"

#include "router/manager/cvpkg_manager.hpp"

namespace pb {

// Changes and reports the runtime level held in the app records. Records are read and edited
// inside registry.locked, and the index is saved after that lock is released. The manager's
// methods add what a change needs around it: finishing an open level-2 run, or stopping the apps
// first.
ModeChange setRuntimeMode(Registry& registry, const std::string& appID, int mode, bool confirm) {
  const ModeChange outcome = registry.locked([&](Registry::Index& index, Registry::UIDMap&) {
    const auto it = index.find(appID);
    if (it == index.end()) return ModeChange::NotInstalled;
    InstalledApp& record = it->second;
    if (record.State == kStateRunning) return ModeChange::Running;
    if (mode == 2 && !confirm) return ModeChange::Unconfirmed;
    record.RuntimeMode = mode;
    // Moving to another level clears the confirmation, so a return to level 2 needs it again.
    record.L2Confirmed = mode == 2;
    return ModeChange::Changed;
  });
  if (outcome == ModeChange::Changed) registry.saveIndex();
  return outcome;
}

ModeChange CvpkgManager::ChangeRuntimeMode(const std::string& appID, int mode, bool confirm) {
  const ModeChange outcome = setRuntimeMode(registry_, appID, mode, confirm);
  if (outcome == ModeChange::Changed) FinishOpenL2Run(appID);
  return outcome;
}

GlobalLevel globalRuntimeLevel(Registry& registry) {
  return registry.locked([](Registry::Index& index, Registry::UIDMap&) {
    GlobalLevel global;
    if (index.empty()) return global;
    global.level = index.begin()->second.RuntimeMode;
    // Levels 0, 0, 2 give level 0 and mixed true; 1, 1 give level 1 and mixed false.
    for (const auto& [id, app] : index)
      global.mixed = global.mixed || app.RuntimeMode != global.level;
    return global;
  });
}

std::map<std::string, std::string> CvpkgManager::SetAllRuntimeModes(int level) {
  std::map<std::string, std::string> results;
  for (const auto& id : registry_.ids()) {
    if (auto stopped = Stop(id); !stopped) {
      results[id] = "stop: " + stopped.error().message();
    }
  }
  registry_.locked([&](Registry::Index& index, Registry::UIDMap&) {
    for (auto& [id, app] : index) {
      app.RuntimeMode = level;
      app.L2Confirmed = level == 2;
      app.State = kStateStopped;
      // Keeps a stop error recorded above: try_emplace adds "ok" only for ids without an entry.
      results.try_emplace(id, "ok");
    }
  });
  registry_.saveIndex();
  return results;
}

}  // namespace pb
