// SPDX-License-Identifier: Apache-2.0
#pragma once
// What one launch is to do, as plain values: the command line as parsed (an
// ExecInvocation), and the checked plan that the launcher applies step by step.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/exec_trace_record.hpp"
#include "exec/invocation.hpp"

namespace pb::exec {

inline constexpr std::string_view kUsageMessage =
    "usage: pb-exec --rootfs <dir> [--netns <name>] [--uid N] [--cap a,b,c] [--bind src:dst] "
    "-- cmd args...";

// One bind mount: `source` on the host onto `inside` (an absolute, clean path
// within the root), which is `target` on the host.
struct BindSpec {
  std::string source;
  std::string inside;
  std::string target;
};

// "src:dst", split at the first ':'. The destination can never name a place
// above the root: it is cleaned as an absolute path before being joined.
Result<BindSpec> parseBind(std::string_view value, std::string_view rootfs);

struct Plan {
  std::string netns;  // empty: stay in the current network namespace
  std::string rootfs;
  long long uid = 0;  // host id that user and group 0 inside map to
  std::vector<BindSpec> binds;
  std::vector<int> caps;  // raised as ambient capabilities, in the given order
  std::vector<std::string> argv;
  bool debug = false;
  std::string tracePath;  // empty: execs in the sandbox are not traced
  std::string traceSource{kTraceSourceApp};
  bool traceOnly = false;  // no sandbox: the command only runs under the exec trace
};

bool hasRootAndCommand(const ExecInvocation& invocation);

// The debug record of the options ("rootfs=... uid=... cmd=[...] caps=\"...\" binds=[...]").
std::string describeOptions(const ExecInvocation& invocation);

// Checks everything that can be checked without touching the system, so a
// bad bind value or capability name fails before anything is mounted.
Result<Plan> makePlan(const ExecInvocation& invocation);

// Lexical cleaning of a path: no "." or empty elements, ".." resolved, and
// ".." at the root stays at the root.
std::string cleanPath(std::string_view path);

}  // namespace pb::exec
