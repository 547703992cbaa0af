/*
 * Gives each app a cgroup of its own beneath the one this process is in, and an iptables rule that
 * marks the connections made from it. Locating only computes paths; opening makes the directory
 * and then the rule, and closing takes them away in reverse. Open and close need equal RunCgroup
 * values, because iptables finds the rule to delete by its arguments.
 */
#include "router/level2/run_cgroup.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_bytes.hpp"
#include "common/log.hpp"
#include "router/network/network.hpp"

namespace pb {

namespace {

bool isUnifiedMount(const char* path) {
  struct statfs fs {};
  return ::statfs(path, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

}  // namespace

std::optional<std::string> unifiedCgroupPath(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Version 1 lines carry other prefixes and are passed over. Dropping three characters keeps
    // the slash, so "0::/a/b" yields "/a/b".
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    start = end + 1;
  }
  return std::nullopt;
}

RunCgroup runCgroupFor(const std::string& mount, const std::string& ownPath,
                       const std::string& appID, uint32_t mark) {
  // A root path becomes empty, or the result would start with two slashes.
  std::string base = ownPath == "/" ? "" : ownPath;
  const std::string path = base + "/pb-l2-" + sanitizeAppID(appID);
  return {.dir = mount + path, .path = path, .mark = mark};
}

std::vector<std::string> markRuleArguments(const RunCgroup& cgroup, const char* action) {
  return {"iptables",
          "-t",
          "mangle",
          action,
          "OUTPUT",
          "-m",
          "cgroup",
          "--path",
          cgroup.path,
          "-j",
          "CONNMARK",
          "--set-mark",
          fmt::format("{:#x}", cgroup.mark)};
}

std::optional<RunCgroup> locateRunCgroup(const std::string& appID, uint32_t mark) {
  std::string mount;
  // On a hybrid host the first path is no cgroup2 mount, so the type check moves on to the second.
  for (const char* candidate : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (isUnifiedMount(candidate)) {
      mount = candidate;
      break;
    }
  }
  const auto own = readWholeFile("/proc/self/cgroup");
  if (mount.empty() || !own) return std::nullopt;
  const auto path = unifiedCgroupPath(*own);
  if (!path) return std::nullopt;
  return runCgroupFor(mount, *path, appID, mark);
}

bool openRunCgroup(ProcessRunner& runner, const RunCgroup& cgroup) {
  // The directory comes first because the kernel looks the path up when the rule is inserted.
  if (::mkdir(cgroup.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    PB_LOG("[cvpkg] cgroup {}: {}", cgroup.dir, std::strerror(errno));
    return false;
  }
  // A router that ended during a run left the rule in place.
  if (runner.run({.argv = markRuleArguments(cgroup, "-C"), .capture = Capture::Combined}).status) {
    // Appending again would leave a duplicate, and the one delete on close removes a single copy.
    return true;
  }
  const Outcome added =
      runner.run({.argv = markRuleArguments(cgroup, "-A"), .capture = Capture::Combined});
  if (!added.status) PB_LOG("[cvpkg] mark rule: {}", withOutput(added).message());
  return added.status.has_value();
}

void closeRunCgroup(ProcessRunner& runner, const RunCgroup& cgroup) {
  (void)runner.run({.argv = markRuleArguments(cgroup, "-D"), .capture = Capture::Combined});
  ::rmdir(cgroup.dir.c_str());
}

}  // namespace pb
