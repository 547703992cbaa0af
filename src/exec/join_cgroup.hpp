#pragma once
// Moving pb-exec itself into a cgroup: what it starts inherits it.

#include <string>

#include "common/error.hpp"

namespace pb::exec {

// Writes "0" (the writer itself) into DIR/cgroup.procs.
Status joinCgroup(const std::string& dir);

}  // namespace pb::exec
