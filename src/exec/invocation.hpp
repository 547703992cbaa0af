// SPDX-License-Identifier: Apache-2.0
#pragma once
// pb-exec's command line, defined once. The router writes it (an app's start
// and a debug terminal's shell, both through `ip netns exec`), pb-exec parses
// it, and a restarted router recognises it in /proc to find the launchers an
// earlier run of itself started. A flag renamed on one side only would leave
// a restarted router unable to see or stop a running app, so all three go
// through this file.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags.hpp"

namespace pb {

inline constexpr std::string_view kExecProgramName = "pb-exec";

struct ExecInvocation {
  // The network namespace the command runs in: joined through `ip netns exec`
  // when the router writes the line, through --netns when pb-exec is given it.
  std::string netns{};
  std::string program{kExecProgramName};
  std::string rootfs{};
  long long uid = 0;
  std::vector<std::string> capabilities{};
  std::vector<std::string> binds{};  // "source:destination", the destination inside the root
  std::string trace{};               // the exec trace file; empty: not traced
  std::string traceSource{};         // who the traced execs are told as; empty: the app
  // Only the exec trace: the command runs in place of pb-exec, in no new
  // namespace and with the caller's own ids and capabilities (no root given).
  bool traceOnly = false;
  // A cgroup (its path in the version 2 hierarchy) pb-exec moves itself
  // into before anything runs, so every process of the command is in it;
  // empty: none.
  std::string cgroup{};
  bool debug = false;
  std::vector<std::string> argv{};

  bool operator==(const ExecInvocation&) const = default;
};

// The arguments given to `ip`: netns exec <netns> <program> <execArguments>.
std::vector<std::string> ipNetnsExecArguments(const ExecInvocation& invocation);

// The whole command line when pb-exec is started directly: the program, then
// its arguments.
std::vector<std::string> execCommandLine(const ExecInvocation& invocation);

// Parses pb-exec's arguments (without the program name) into `invocation`;
// on Help or Error the message and the option list are written to `out`.
FlagSet::Outcome parseExecArguments(const std::vector<std::string>& arguments,
                                    ExecInvocation& invocation, std::ostream& out);

// The words of a process's command line as /proc/PID/cmdline holds them
// (each ended by a NUL).
std::vector<std::string> splitCmdline(std::string_view cmdline);

// The invocation a process's command line (/proc/PID/cmdline, NUL-separated)
// shows: `ip netns exec NS …pb-exec …` while `ip` has not yet replaced
// itself, or `…pb-exec …` once it has. Nothing for any other process or for
// a line that pb-exec would refuse.
std::optional<ExecInvocation> recogniseExecInvocation(std::string_view cmdline);

// pb-exec beside the router's program when it is there, else the bare name
// for the PATH to resolve.
std::string execBesideProgram(const std::string& programPath);

}  // namespace pb
