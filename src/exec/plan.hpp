#pragma once
// What one launch is to do, as plain values: the options as given, and the
// checked plan that the launcher applies step by step.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/flags.hpp"

namespace pb::exec {

inline constexpr std::string_view kUsageMessage =
    "usage: pb-exec --rootfs <dir> [--netns <name>] [--uid N] [--cap a,b,c] [--bind src:dst] "
    "-- cmd args...";

// The command line as parsed, before any check.
struct Options {
  std::string netns;
  std::string rootfs;
  long long uid = 0;
  std::string caps;
  std::vector<std::string> binds;
  bool debug = false;
  std::string trace;  // the exec trace file; empty: no trace
  std::vector<std::string> command;
};

void registerFlags(FlagSet& flags, Options& options);

// Parses the launcher's arguments (without the program name) the way main
// does, for the tests: on Help/Error the option text is in `out`.
FlagSet::Outcome parseOptions(const std::vector<std::string>& arguments, Options& options,
                              std::ostream& out);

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
};

bool hasRootAndCommand(const Options& options);

// The debug record of the options ("rootfs=... uid=... cmd=[...] caps=\"...\" binds=[...]").
std::string describeOptions(const Options& options);

// Checks everything that can be checked without touching the system, so a
// bad bind value or capability name fails before anything is mounted.
Result<Plan> makePlan(const Options& options);

// Lexical cleaning of a path: no "." or empty elements, ".." resolved, and
// ".." at the root stays at the root.
std::string cleanPath(std::string_view path);

}  // namespace pb::exec
