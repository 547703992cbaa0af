// SPDX-License-Identifier: Apache-2.0
#pragma once
// The in-kernel exec watch (bpf/exec_watch.bpf.c): a BPF program, loaded by
// the tracer, that reads every exec of the watched tasks in the kernel, at
// the moment the new image is in place and before it runs, and queues it in
// a ring buffer. Unlike the seccomp and ptrace hold, no exec waits for the
// tracer, and a setuid program keeps its rights.

#include <sys/types.h>

#include <functional>
#include <memory>

#include "common/error.hpp"
#include "exec/bpf/exec_event.h"

struct exec_watch;
struct ring_buffer;

namespace pb::exec {

class ExecWatch {
 public:
  // Loads and attaches the program; an error says why it cannot be (no BTF,
  // no CAP_BPF, no BPF LSM), so the caller can trace another way.
  static Result<std::unique_ptr<ExecWatch>> open();
  ~ExecWatch();
  ExecWatch(const ExecWatch&) = delete;
  ExecWatch& operator=(const ExecWatch&) = delete;

  // Watches `pid` and, from now on, all it forks.
  Result<void> watch(pid_t pid);

  using Handler = std::function<void(const pb_exec_event&)>;
  using RestHandler = std::function<void(const pb_exec_rest&)>;
  // Hands over the queued events, waiting up to `timeoutMs` for the first;
  // the pieces of a long argument area come before their exec's event.
  void poll(int timeoutMs, const Handler& handler, const RestHandler& restHandler);
  // Once the trace folds, the rest of long argument areas is not sent.
  void setFolding(bool folding);
  // Watched tasks still alive.
  long long liveTasks() const;
  // Events the ring buffer had no room for.
  unsigned long long unrecorded() const;

 private:
  ExecWatch() = default;
  static int onEvent(void* context, void* data, size_t size);

  exec_watch* skeleton_ = nullptr;
  ring_buffer* ring_ = nullptr;
  const Handler* handler_ = nullptr;
  const RestHandler* restHandler_ = nullptr;
};

}  // namespace pb::exec
