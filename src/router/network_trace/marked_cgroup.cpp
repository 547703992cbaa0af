// SPDX-License-Identifier: Apache-2.0
#include "router/network_trace/marked_cgroup.hpp"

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

// Where both cgroup versions are mounted, the first candidate is usually a tmpfs, so the
// filesystem type is checked, not just that the path exists. A missing path fails statfs and
// counts as no.
bool isUnifiedMount(const char* path) {
  struct statfs fs {};
  return ::statfs(path, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

}  // namespace

// Lines of version 1 hierarchies, such as "4:memory:/x", carry another id and are passed over. A
// last line without a newline is still read.
std::optional<std::string> unifiedCgroupPath(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Dropping three characters keeps the slash: "0::/system.slice/pb" gives "/system.slice/pb",
    // and "0::/" gives "/".
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    start = end + 1;
  }
  return std::nullopt;
}

MarkedCgroup markedCgroupFor(const std::string& mount, const std::string& ownPath,
                             const std::string& name, uint32_t mark) {
  // A router in the root cgroup has "/" as its path, which would double the slash. With "/" the
  // name "pb-l2-a" gives "/pb-l2-a"; with "/svc" it gives "/svc/pb-l2-a".
  const std::string path = (ownPath == "/" ? "" : ownPath) + "/" + name;
  return {.dir = mount + path, .path = path, .mark = mark};
}

// The check, the add and the delete must spell the rule identically, since iptables finds a rule
// by its whole specification.
std::vector<std::string> markRuleCommand(const MarkedCgroup& cgroup, const char* action) {
  std::vector<std::string> argv;
  if (!cgroup.netns.empty()) argv = {"ip", "netns", "exec", cgroup.netns};
  argv.insert(argv.end(),
              {"iptables", "-t", "mangle", action, "OUTPUT", "-m", "cgroup", "--path", cgroup.path,
               "-j", "CONNMARK", "--set-mark", fmt::format("{:#x}", cgroup.mark)});
  return argv;
}

std::string hostRunCgroupName(const std::string& appID) { return "pb-l2-" + sanitizeAppID(appID); }

std::string terminalCgroupName(const std::string& appID) {
  return "pb-term-" + sanitizeAppID(appID);
}

std::optional<MarkedCgroup> locateMarkedCgroup(const std::string& name, uint32_t mark) {
  std::string mount;
  for (const char* candidate : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (isUnifiedMount(candidate)) {
      mount = candidate;
      break;
    }
  }
  const auto own = readWholeFile("/proc/self/cgroup");
  // The mount and the router's own path are both needed: one gives the directory to create, the
  // other the path the rule matches.
  if (mount.empty() || !own) return std::nullopt;
  const auto path = unifiedCgroupPath(*own);
  if (!path) return std::nullopt;
  return markedCgroupFor(mount, *path, name, mark);
}

std::optional<MarkedCgroup> locateRunCgroup(const std::string& appID, uint32_t mark) {
  return locateMarkedCgroup(hostRunCgroupName(appID), mark);
}

bool openMarkedCgroup(ProcessRunner& runner, const MarkedCgroup& cgroup) {
  // The directory comes before the rule, because the kernel resolves the cgroup path when the rule
  // is added. One that already exists is used as it is.
  if (::mkdir(cgroup.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    PB_LOG("[pb] cgroup {}: {}", cgroup.dir, std::strerror(errno));
    return false;
  }
  // A router that ended while the cgroup was in use left the rule in place.
  if (runner.run({.argv = markRuleCommand(cgroup, "-C"), .capture = Capture::Combined}).status) {
    return true;
  }
  // A check that failed for whatever reason leads here, and the outcome of the add decides the
  // result.
  const Outcome added =
      runner.run({.argv = markRuleCommand(cgroup, "-A"), .capture = Capture::Combined});
  if (!added.status) PB_LOG("[pb] mark rule: {}", withOutput(added).message());
  return added.status.has_value();
}

// Both steps are best effort. The kernel refuses to remove a cgroup that still holds processes,
// and a later open accepts the directory left behind.
void closeMarkedCgroup(ProcessRunner& runner, const MarkedCgroup& cgroup) {
  (void)runner.run({.argv = markRuleCommand(cgroup, "-D"), .capture = Capture::Combined});
  ::rmdir(cgroup.dir.c_str());
}

}  // namespace pb
