#include "exec/join_cgroup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"

namespace pb::exec {

Status joinCgroup(const std::string& dir) {
  const std::string procs = dir + "/cgroup.procs";
  const UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(sysError("join cgroup: open " + procs, errno));
  if (::write(fd.get(), "0\n", 2) != 2) {
    return std::unexpected(sysError("join cgroup: write " + procs, errno));
  }
  return {};
}

}  // namespace pb::exec
