// SPDX-License-Identifier: Apache-2.0
// pb-exec: starts one command inside an app's sandbox. Everything but the
// wiring lives in pb_exec_core.

#include <unistd.h>

#include <iostream>

#include "exec/debug_log.hpp"
#include "exec/invocation.hpp"
#include "exec/join_cgroup.hpp"
#include "exec/launcher.hpp"
#include "exec/plan.hpp"

int main(int argc, char** argv) {
  using namespace pb::exec;
  // Only the standard streams are handed to the command; anything else the
  // caller left open must not reach into the sandbox.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  pb::ExecInvocation invocation;
  switch (pb::parseExecArguments(std::vector<std::string>(argv + 1, argv + argc), invocation,
                                 std::cerr)) {
    case pb::FlagSet::Outcome::Parsed:
      break;
    case pb::FlagSet::Outcome::Help:
      return 0;
    case pb::FlagSet::Outcome::Error:
      return 2;
  }

  const auto failWith = [](const pb::Error& error) {
    std::cerr << "pb-exec: " << error.message() << "\n";
    return 1;
  };
  if (!hasRootAndCommand(invocation)) return failWith(pb::Error(std::string(kUsageMessage)));

  // First, so nothing of the command can start outside it. A failure leaves
  // the command's connections untold, never the command stopped.
  if (!invocation.cgroup.empty()) {
    if (auto joined = joinCgroup(invocation.cgroup); !joined) {
      std::cerr << "pb-exec: warning: " << joined.error().message() << "\n";
    }
  }
  const DebugLog log(invocation.debug);
  log.record(describeOptions(invocation));
  const auto plan = makePlan(invocation);
  if (!plan) return failWith(plan.error());
  const auto status = launch(*plan, log);
  if (!status) return failWith(status.error());
  return *status;
}
