// SPDX-License-Identifier: Apache-2.0
#pragma once
// A cgroup whose processes' connections are marked, and the rule that marks
// them: the processes share a network with others (a level-2 run the host's,
// a debug terminal's shell the app's), and the cgroup (entered by pb-exec
// before the command runs, and inherited by everything it starts) is what
// tells them apart. The connection-tracking entries carry the mark. The
// cgroup sits beneath the router's own, which a service manager delegates
// to it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_runner.hpp"

namespace pb {

struct MarkedCgroup {
  std::string dir;   // in the mounted hierarchy
  std::string path;  // as the cgroup match names it, from the hierarchy's root
  uint32_t mark = 0;
  // The network namespace whose rule marks it; empty: the router's own.
  std::string netns = {};
  bool operator==(const MarkedCgroup&) const = default;
};

// The cgroup version 2 path in /proc/self/cgroup's text ("0::/path").
std::optional<std::string> unifiedCgroupPath(std::string_view procSelfCgroup);

// The cgroup NAME beneath `ownPath`, in the hierarchy mounted at `mount`.
MarkedCgroup markedCgroupFor(const std::string& mount, const std::string& ownPath,
                             const std::string& name, uint32_t mark);

// The command of the marking rule, for ACTION (-A, -C, -D).
std::vector<std::string> markRuleCommand(const MarkedCgroup& cgroup, const char* action);

// "pb-l2-<id>": a level-2 run's cgroup name; "pb-term-<id>": a debug terminal's.
std::string hostRunCgroupName(const std::string& appID);
std::string terminalCgroupName(const std::string& appID);

// The cgroup NAME beneath the router's own, in its version 2 hierarchy;
// nothing without one.
std::optional<MarkedCgroup> locateMarkedCgroup(const std::string& name, uint32_t mark);

using RunCgroupLocator =
    std::function<std::optional<MarkedCgroup>(const std::string& appID, uint32_t mark)>;
// locateMarkedCgroup for a level-2 run of the app.
std::optional<MarkedCgroup> locateRunCgroup(const std::string& appID, uint32_t mark);

// Makes the cgroup and puts the rule in place (once); false when either failed.
bool openMarkedCgroup(ProcessRunner& runner, const MarkedCgroup& cgroup);
// Removes the rule and the cgroup (which stays while processes are in it).
void closeMarkedCgroup(ProcessRunner& runner, const MarkedCgroup& cgroup);

}  // namespace pb
