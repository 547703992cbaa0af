// SPDX-License-Identifier: Apache-2.0
#include "exec/exec_watch.hpp"

#include <bpf/libbpf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/process_runner.hpp"
#include "common/unique_fd.hpp"
#include "exec_watch.skel.h"

namespace pb::exec {

namespace {

// libbpf's own messages would go to the app's terminal; its errors are
// reported with their step instead.
int quiet(libbpf_print_level, const char*, va_list) { return 0; }

}  // namespace

// Each early return drops the unique_ptr, so the destructor also runs on a half-built object:
// after a failed load both pointers are null, and both libbpf cleanup calls accept null.
Result<std::unique_ptr<ExecWatch>> ExecWatch::open() {
  libbpf_set_print(quiet);
  std::unique_ptr<ExecWatch> watch(new ExecWatch);
  watch->skeleton_ = exec_watch__open_and_load();
  if (!watch->skeleton_) return std::unexpected(sysError("load exec watch", errno));
  struct stat pidNamespace {};
  if (::stat("/proc/self/ns/pid", &pidNamespace) != 0) {
    return std::unexpected(sysError("exec watch: own pid namespace", errno));
  }
  // Set between load and attach: the skeleton's bss exists only once loaded, and after attach the
  // program could run with this still zero.
  watch->skeleton_->bss->tracer_pid_ns = static_cast<unsigned int>(pidNamespace.st_ino);
  if (const int err = exec_watch__attach(watch->skeleton_); err != 0) {
    return std::unexpected(sysError("attach exec watch", -err));
  }
  // The ring buffer keeps the raw object pointer as its callback context, so the object must stay
  // at this heap address until the ring is freed.
  watch->ring_ =
      ring_buffer__new(bpf_map__fd(watch->skeleton_->maps.events), onEvent, watch.get(), nullptr);
  if (!watch->ring_) return std::unexpected(sysError("exec watch ring buffer", errno));
  return watch;
}

ExecWatch::~ExecWatch() {
  // The ring goes first, as it was built on a map the skeleton owns.
  ring_buffer__free(ring_);
  exec_watch__destroy(skeleton_);
}

Result<void> ExecWatch::watch(pid_t pid) {
  // A task's storage is keyed by a pidfd: the mark goes on that very task,
  // not on whatever might reuse its number.
  const UniqueFd pidfd = processHandle(pid);
  if (!pidfd) return std::unexpected(sysError("watch execs: pidfd", errno));
  // Counted before it is marked, so liveTasks() cannot read 0 while a marked task exists; a failed
  // mark takes the count back.
  __atomic_add_fetch(&skeleton_->bss->live_tasks, 1, __ATOMIC_SEQ_CST);
  const int key = pidfd.get();
  const char value = 1;
  // BPF_NOEXIST makes a second watch of a marked task fail instead of counting it twice.
  if (bpf_map__update_elem(skeleton_->maps.watched, &key, sizeof key, &value, sizeof value,
                           BPF_NOEXIST) != 0) {
    const int err = errno;
    __atomic_sub_fetch(&skeleton_->bss->live_tasks, 1, __ATOMIC_SEQ_CST);
    return std::unexpected(sysError("watch execs", err));
  }
  return {};
}

// ring_buffer__poll runs onEvent on this thread before it returns, so borrowing the caller's
// handlers is enough. A handler must not call poll itself: the inner call would clear both
// pointers.
void ExecWatch::poll(int timeoutMs, const Handler& handler, const RestHandler& restHandler) {
  handler_ = &handler;
  restHandler_ = &restHandler;
  ring_buffer__poll(ring_, timeoutMs);
  handler_ = nullptr;
  restHandler_ = nullptr;
}

void ExecWatch::setFolding(bool folding) {
  __atomic_store_n(&skeleton_->bss->folding, folding ? 1 : 0, __ATOMIC_RELAXED);
}

long long ExecWatch::liveTasks() const {
  return __atomic_load_n(&skeleton_->bss->live_tasks, __ATOMIC_SEQ_CST);
}

unsigned long long ExecWatch::unrecorded() const {
  return __atomic_load_n(&skeleton_->bss->unrecorded, __ATOMIC_SEQ_CST);
}

// The leading kind selects the record type, and a record shorter than its type is skipped. The
// data is valid only during the call, so a handler copies what it keeps.
int ExecWatch::onEvent(void* context, void* data, size_t size) {
  const auto* watch = static_cast<const ExecWatch*>(context);
  unsigned int kind = 0;
  if (size < sizeof kind || !watch->handler_) return 0;
  std::memcpy(&kind, data, sizeof kind);
  if (kind == PB_EXEC_REST) {
    if (size >= sizeof(pb_exec_rest))
      (*watch->restHandler_)(*static_cast<const pb_exec_rest*>(data));
  } else if (size >= sizeof(pb_exec_event)) {
    (*watch->handler_)(*static_cast<const pb_exec_event*>(data));
  }
  // A negative value would make libbpf stop consuming.
  return 0;
}

}  // namespace pb::exec
