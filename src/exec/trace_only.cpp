// SPDX-License-Identifier: Apache-2.0
#include "exec/trace_only.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.hpp"
#include "exec/exec_filter.hpp"
#include "exec/exec_tracer.hpp"

extern char** environ;

namespace pb::exec {

namespace {

// Without the tracer every exec from here on would fail: the command is only
// run once the tracer holds the listener.
Result<void> handOverFilter(int socket) {
  UniqueFd listener(installExecTraceFilter(execTraceFilter()));
  if (!listener) return std::unexpected(sysError("start: install exec trace filter", errno));
  if (!sendDescriptor(socket, listener.get())) {
    return std::unexpected(sysError("start: hand exec trace listener to tracer", errno));
  }
  return {};
}

}  // namespace

Result<int> runTraceOnly(const Plan& plan, const DebugLog& log) {
  // The session is this process: it becomes the command.
  auto socket = startTracer(tracerSettings(plan, ::getpid()));
  if (!socket) return std::unexpected(socket.error().wrap("start"));
  if (*socket) {
    if (auto held = handOverFilter(socket->get()); !held) return std::unexpected(held.error());
    socket->reset();
  }
  log.record(fmt::format("trace only: exec {}", plan.argv[0]));
  std::vector<char*> argv;
  for (const auto& arg : plan.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execve(argv[0], argv.data(), environ);
  return std::unexpected(sysError("exec " + plan.argv[0], errno));
}

}  // namespace pb::exec
