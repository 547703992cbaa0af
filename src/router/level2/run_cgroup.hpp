#pragma once
// The cgroup of a level-2 run and the rule that marks its connections: the
// run's processes share the host's network with everything else, and the
// cgroup (which pb-exec enters before the start script runs, and every
// process it starts inherits) is what tells them apart. The cgroup sits
// beneath the router's own, which a service manager delegates to it.
//
// The rule is in place before the run's before-snapshot and removed after
// its finish, so it is never counted as a change of the app's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_runner.hpp"

namespace pb {

struct RunCgroup {
  std::string dir;   // in the mounted hierarchy
  std::string path;  // as the cgroup match names it, from the hierarchy's root
  uint32_t mark = 0;
  bool operator==(const RunCgroup&) const = default;
};

// The cgroup version 2 path in /proc/self/cgroup's text ("0::/path").
std::optional<std::string> unifiedCgroupPath(std::string_view procSelfCgroup);

// The run cgroup of `appID` beneath `ownPath`, in the hierarchy mounted at `mount`.
RunCgroup runCgroupFor(const std::string& mount, const std::string& ownPath,
                       const std::string& appID, uint32_t mark);

// The iptables arguments of the marking rule, for ACTION (-A, -C, -D).
std::vector<std::string> markRuleArguments(const RunCgroup& cgroup, const char* action);

// Where the router's version 2 hierarchy is and which of its cgroups holds
// it; nothing without one.
std::optional<RunCgroup> locateRunCgroup(const std::string& appID, uint32_t mark);

using RunCgroupLocator =
    std::function<std::optional<RunCgroup>(const std::string& appID, uint32_t mark)>;

// Makes the cgroup and puts the rule in place (once); false when either failed.
bool openRunCgroup(ProcessRunner& runner, const RunCgroup& cgroup);
// Removes the rule and the cgroup (which stays while processes are in it).
void closeRunCgroup(ProcessRunner& runner, const RunCgroup& cgroup);

}  // namespace pb
