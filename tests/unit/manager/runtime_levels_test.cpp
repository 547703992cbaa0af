// SPDX-License-Identifier: Apache-2.0
#include "router/manager/runtime_levels.hpp"

#include <gtest/gtest.h>

#include "router/apps/registry.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

InstalledApp app(const std::string& id, const std::string& state, int mode) {
  InstalledApp a;
  a.ID = id;
  a.State = state;
  a.RuntimeMode = mode;
  return a;
}

TEST(RuntimeLevels, ModeChangesOnlyForStoppedAppsAndLevelTwoNeedsConfirmation) {
  const pbtest::TempDir tmp;
  Registry registry(tmp.path());
  registry.put(app("idle", kStateStopped, 0));
  registry.put(app("busy", kStateRunning, 0));

  struct Case {
    std::string id;
    int mode;
    bool confirm;
    ModeChange want;
  };
  // The cases share one registry and run in order. The last one leaves "idle" at level 2 and
  // confirmed, which the checks after the loop rely on; the three refusals before it must change
  // nothing.
  const Case cases[] = {
      {"missing", 1, false, ModeChange::NotInstalled},
      {"busy", 1, false, ModeChange::Running},
      {"idle", 2, false, ModeChange::Unconfirmed},
      {"idle", 2, true, ModeChange::Changed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setRuntimeMode(registry, c.id, c.mode, c.confirm), c.want) << c.id << " " << c.mode;
  }
  EXPECT_EQ(registry.find("busy")->RuntimeMode, 0);
  EXPECT_TRUE(registry.find("idle")->L2Confirmed);

  // A second registry over the same directory sees only what was written to disk, so this shows
  // that the change was saved and not merely kept in memory.
  Registry reloaded(tmp.path());
  reloaded.load();
  EXPECT_EQ(reloaded.find("idle")->RuntimeMode, 2);

  // Leaving level 2 drops the confirmation: coming back asks again.
  EXPECT_EQ(setRuntimeMode(registry, "idle", 1, true), ModeChange::Changed);
  EXPECT_FALSE(registry.find("idle")->L2Confirmed);
}

TEST(RuntimeLevels, GlobalLevelIsTheFirstAppsAndSaysWhenOthersDiffer) {
  const pbtest::TempDir tmp;
  Registry registry(tmp.path());
  // Without any app the level is 0 and nothing counts as mixed.
  EXPECT_EQ(globalRuntimeLevel(registry).level, 0);
  EXPECT_FALSE(globalRuntimeLevel(registry).mixed);
  registry.put(app("a", kStateStopped, 1));
  registry.put(app("b", kStateStopped, 1));
  EXPECT_EQ(globalRuntimeLevel(registry).level, 1);
  EXPECT_FALSE(globalRuntimeLevel(registry).mixed);
  // The levels are now 1, 1 and 2: a single app that differs from the first is enough.
  registry.put(app("c", kStateStopped, 2));
  EXPECT_TRUE(globalRuntimeLevel(registry).mixed);
}

}  // namespace
}  // namespace pb
