// pb-exec: starts one command inside an app's sandbox. Everything but the
// wiring lives in pb_exec_core.

#include <unistd.h>

#include <iostream>

#include "common/flags.hpp"
#include "exec/debug_log.hpp"
#include "exec/launcher.hpp"
#include "exec/plan.hpp"

int main(int argc, char** argv) {
  using namespace pb::exec;
  // Only the standard streams are handed to the command; anything else the
  // caller left open must not reach into the sandbox.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  Options options;
  pb::FlagSet flags("pb-exec");
  registerFlags(flags, options);
  flags.parseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  options.command = flags.args();

  const auto failWith = [](const pb::Error& error) {
    std::cerr << "pb-exec: " << error.message() << "\n";
    return 1;
  };
  if (!hasRootAndCommand(options)) return failWith(pb::Error(std::string(kUsageMessage)));

  const DebugLog log(options.debug);
  log.record(describeOptions(options));
  const auto plan = makePlan(options);
  if (!plan) return failWith(plan.error());
  const auto status = launch(*plan, log);
  if (!status) return failWith(status.error());
  return *status;
}
