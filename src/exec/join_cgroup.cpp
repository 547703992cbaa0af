// SPDX-License-Identifier: Apache-2.0
#include "exec/join_cgroup.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/unique_fd.hpp"

namespace pb::exec {

namespace {

// The type check matters because statfs also succeeds on a directory that holds some other
// filesystem. A missing directory simply counts as no.
bool isUnifiedMount(const char* dir) {
  struct statfs fs {};
  return ::statfs(dir, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

Status writeProcs(const std::string& mount, const std::string& path) {
  const std::string procs = mount + path + "/cgroup.procs";
  const UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(sysError("join cgroup: open " + procs, errno));
  if (::write(fd.get(), "0\n", 2) != 2) {
    return std::unexpected(sysError("join cgroup: write " + procs, errno));
  }
  return {};
}

}  // namespace

Status joinCgroup(const std::string& path) {
  // The search for "/.." is deliberately coarse: it refuses "/a/../b", and also a harmless name
  // such as "/a/..b". The leading slash is needed because writeProcs joins mount and path without
  // a separator.
  if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) {
    return failf("join cgroup: not a cgroup path: {}", path);
  }
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (isUnifiedMount(mount)) return writeProcs(mount, path);
  }
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/run/pb-exec-cgroup.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::unexpected(sysError("join cgroup: mkdtemp", errno));
  Status joined;
  if (::mount("cgroup2", dir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    joined = std::unexpected(sysError("join cgroup: mount cgroup2", errno));
  } else {
    // The result is kept while the mount and directory are removed; a failed cleanup does not
    // change it.
    joined = writeProcs(dir, path);
    ::umount2(dir, MNT_DETACH);
  }
  ::rmdir(dir);
  return joined;
}

}  // namespace pb::exec
