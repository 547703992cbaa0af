#include "exec/trace_only.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "exec/exec_filter.hpp"
#include "exec/exec_tracer.hpp"

extern char** environ;

namespace pb::exec {

Result<int> runTraceOnly(const Plan& plan, const DebugLog& log) {
  // The session is this process: it becomes the command.
  auto socket = startTracer(tracerSettings(plan, ::getpid()));
  if (!socket) return std::unexpected(socket.error().wrap("start"));
  // Followed first: with the filter on and no tracer, every exec would fail.
  if (auto s = attachTracer(socket->get(), ::getpid()); !s) {
    return std::unexpected(s.error().wrap("start"));
  }
  socket->reset();
  if (!installExecTraceFilter(execTraceFilter())) {
    return std::unexpected(sysError("start: install exec trace filter", errno));
  }
  log.record(fmt::format("trace only: exec {}", plan.argv[0]));
  std::vector<char*> argv;
  for (const auto& arg : plan.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execve(argv[0], argv.data(), environ);
  return std::unexpected(sysError("exec " + plan.argv[0], errno));
}

}  // namespace pb::exec
