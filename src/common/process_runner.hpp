// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every external program goes through one interface: the router's logic is
// unit-tested against a recording fake, the end-to-end tests use the real one.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace pb {

enum class Capture { None, Stdout, Combined };

struct Command {
  std::vector<std::string> argv = {};
  // nullopt inherits the caller's environment.
  std::optional<std::vector<std::string>> env = std::nullopt;
  std::string dir = {};
  Capture capture = Capture::None;
  // The program's standard input; empty: /dev/null.
  std::string input = {};
};

struct Outcome {
  std::string output;
  // Failure text is "exit status N", "signal: killed" or the start error.
  Status status;
};

// "%v: %s": the program's error followed by what it printed.
Error withOutput(const Outcome& outcome);

// "ip link add a type veth" — for logs and for matching in tests.
std::string joinArgv(const std::vector<std::string>& argv);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the command to its end.
  virtual Outcome run(const Command& command) = 0;
};

class RealProcessRunner final : public ProcessRunner {
 public:
  Outcome run(const Command& command) override;
};

// Starts a command without waiting for it: standard input is /dev/null,
// standard output and error go to `outputFd`. Returns the child's pid; the
// caller reaps it. Start errors read like those of ProcessRunner.
Result<pid_t> spawnProcess(const Command& command, int outputFd);

// Waits for a child and returns its wait status.
int waitForExit(pid_t pid);

// A handle (pidfd) on the process that has PID now: readable once it has
// ended, and what is sent through it reaches that process or none, never a
// later one given the same pid. Not valid, with errno set, when there is no
// such process (ESRCH) or no handle can be had.
UniqueFd processHandle(pid_t pid);

// Resolves a program name the way a shell does; absent → nullopt.
std::optional<std::string> lookPath(const std::string& name);

// The text of a wait status: "exit status 3", "signal: killed".
std::string waitStatusText(int status);

}  // namespace pb
