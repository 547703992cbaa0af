// SPDX-License-Identifier: (GPL-2.0-only OR BSD-2-Clause)
// The in-kernel exec watch: every exec of the watched tasks, read where the
// kernel holds it, and handed to the tracer through a ring buffer. Nothing
// the watched tasks do waits for the tracer.
//
// A task is watched once the tracer marks it (the launcher, through a pidfd
// as the key of its storage), and so is everything it forks, threads
// included, as the kernel clones them: the mark lives in the task's own
// storage, goes where the task goes (a setuid exec, a new namespace, a
// chroot) and cannot be taken off from inside.
//
// Only tracepoints: a kernel in lockdown may refuse fexit and BPF LSM
// programs (ours does), so paths are put together here from the dentries
// rather than by the kernel's d_path, which only those may call.

#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "exec_event.h"

// The kernel lends its tracing helpers only to programs under a licence
// compatible with its own: this file is offered under either of two.
char LICENSE[] SEC("license") = "Dual BSD/GPL";

#define PATH_MASK (PB_EXEC_EVENT_PATH_BYTES - 1)
#define NAME_MASK 255
// Levels of directories and mounts a path is followed up; a deeper one is
// reported as unknown rather than cut.
#define PATH_DEPTH 64
#define MAX_ARGUMENTS 256
#define MAX_PID_LEVELS 33
// Pieces of an argument area past what an event keeps: 6 MiB, the most the
// kernel allows.
#define MAX_REST_PIECES (6 * 1024 * 1024 / PB_EXEC_EVENT_ARG_BYTES)
#define AT_FDCWD -100
#define TS_COMPAT 0x0002
#define X32_SYSCALL_BIT 0x40000000

#define SIGKILL 9

extern int bpf_send_signal_task(struct task_struct* task, int sig, enum pid_type type,
                                u64 value) __ksym;

struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, char);
} watched SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  // Room for the largest argument area the kernel lets an exec have (3/4
  // of the largest stack), so one exec never loses its rest.
  __uint(max_entries, 16 * 1024 * 1024);
} events SEC(".maps");

// Where a path is put together, from its end.
struct path_scratch {
  char bytes[PB_EXEC_EVENT_PATH_BYTES + NAME_MASK + 1];
};

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, int);
  __type(value, struct path_scratch);
} scratch SEC(".maps");

// Tasks watched and alive; events the ring buffer had no room for.
long long live_tasks = 0;
unsigned long long unrecorded = 0;
// Set by the tracer once its records are folded: the rest of long argument
// areas is no longer wanted.
int folding = 0;
// The inode of the tracer's pid namespace: pids are given as it sees them.
unsigned int tracer_pid_ns = 0;

static bool is_watched(struct task_struct* task) {
  return bpf_task_storage_get(&watched, task, 0, 0) != 0;
}

static struct pb_exec_event* reserve(unsigned int kind) {
  struct pb_exec_event* event = bpf_ringbuf_reserve(&events, sizeof *event, 0);
  if (!event) {
    __sync_fetch_and_add(&unrecorded, 1);
    return 0;
  }
  event->kind = kind;
  event->error = 0;
  event->exe_bytes = 0;
  event->exe_deleted = 0;
  event->path_bytes = 0;
  event->base_bytes = 0;
  event->arg_bytes = 0;
  event->arg_total = 0;
  event->argc = 0;
  event->rest_complete = 0;
  return event;
}

// One step up a path, from its end: a name, or from a mount's root to where
// it is mounted. Loops run through bpf_loop, which the verifier checks once
// rather than step by step, so the program loads in a few milliseconds.
struct path_walk {
  struct dentry* dentry;
  struct vfsmount* vfsmnt;
  struct dentry* root_dentry;
  struct vfsmount* root_mnt;
  unsigned int pos;
  bool complete;
  bool failed;
};

static long path_step(unsigned int index, void* context) {
  struct path_walk* w = context;
  // Locals, not fields of the walk: CO-RE relocates kernel types only.
  struct dentry* dentry = w->dentry;
  struct vfsmount* vfsmnt = w->vfsmnt;
  if (dentry == w->root_dentry && vfsmnt == w->root_mnt) {
    w->complete = true;
    return 1;
  }
  struct mount* mnt = container_of(vfsmnt, struct mount, mnt);
  if (dentry == BPF_CORE_READ(vfsmnt, mnt_root)) {
    struct mount* parent = BPF_CORE_READ(mnt, mnt_parent);
    if (parent == mnt) {  // the top of a tree the root is not on
      w->complete = true;
      return 1;
    }
    w->dentry = BPF_CORE_READ(mnt, mnt_mountpoint);
    w->vfsmnt = &parent->mnt;
    return 0;
  }
  int key = 0;
  struct path_scratch* s = bpf_map_lookup_elem(&scratch, &key);
  if (!s) {
    w->failed = true;
    return 1;
  }
  // A dentry that is its own parent and no mount's root is a file with no
  // directory (a memfd's): its name alone, as the kernel names it.
  struct dentry* parent = BPF_CORE_READ(dentry, d_parent);
  unsigned int len = BPF_CORE_READ(dentry, d_name.len);
  unsigned int pos = w->pos;
  if (len > NAME_MASK || len + 1 >= pos) {
    w->failed = true;
    return 1;
  }
  pos -= len + 1;
  s->bytes[pos & PATH_MASK] = '/';
  bpf_probe_read_kernel(s->bytes + ((pos + 1) & PATH_MASK), len & NAME_MASK,
                        BPF_CORE_READ(dentry, d_name.name));
  w->pos = pos;
  if (parent == dentry) {
    w->complete = true;
    return 1;
  }
  w->dentry = parent;
  return 0;
}

// `dentry` on `vfsmnt` as the task's root shows it, written to `out`, as
// /proc/<pid>/exe would show it; 0 when it is deeper than PATH_DEPTH.
static __noinline unsigned int path_of(struct dentry* dentry, struct vfsmount* vfsmnt,
                                       struct task_struct* task, char* out) {
  struct path_walk w = {
      .dentry = dentry,
      .vfsmnt = vfsmnt,
      .root_dentry = BPF_CORE_READ(task, fs, root.dentry),
      .root_mnt = BPF_CORE_READ(task, fs, root.mnt),
      .pos = PB_EXEC_EVENT_PATH_BYTES,
  };
  bpf_loop(PATH_DEPTH, path_step, &w, 0);
  if (!w.complete || w.failed) return 0;
  int key = 0;
  struct path_scratch* s = bpf_map_lookup_elem(&scratch, &key);
  if (!s) return 0;
  unsigned int pos = w.pos;
  if (pos >= PB_EXEC_EVENT_PATH_BYTES) {
    pos = PB_EXEC_EVENT_PATH_BYTES - 1;
    s->bytes[pos & PATH_MASK] = '/';
  }
  unsigned int size = (PB_EXEC_EVENT_PATH_BYTES - pos) & PATH_MASK;
  if (bpf_probe_read_kernel(out, size, s->bytes + (pos & PATH_MASK)) != 0) return 0;
  return size;
}

// Whether the kernel would name the file " (deleted)": it is unhashed and
// not the root of its mount.
static bool is_unlinked(struct dentry* dentry, struct vfsmount* vfsmnt) {
  return !BPF_CORE_READ(dentry, d_hash.pprev) && dentry != BPF_CORE_READ(vfsmnt, mnt_root);
}

struct pid_search {
  struct pid* pid;
  unsigned int level;
  int nr;
};

static long pid_step(unsigned int index, void* context) {
  struct pid_search* search = context;
  if (index > search->level) return 1;
  struct pid* pid = search->pid;
  struct upid upid;
  if (bpf_probe_read_kernel(&upid, sizeof upid, &pid->numbers[index]) != 0) return 1;
  struct pid_namespace* ns = upid.ns;
  if (BPF_CORE_READ(ns, ns.inum) != tracer_pid_ns) return 0;
  search->nr = upid.nr;
  return 1;
}

// The pid of `task`'s process in the tracer's pid namespace, as the tracer
// would see it in /proc; 0 when it is not in that namespace.
static int pid_in_tracer_ns(struct task_struct* task) {
  struct pid* pid = BPF_CORE_READ(task, group_leader, thread_pid);
  struct pid_search search = {.pid = pid, .level = BPF_CORE_READ(pid, level)};
  bpf_loop(MAX_PID_LEVELS, pid_step, &search, 0);
  return search.nr;
}

// What a relative path the task names is relative to: its working directory
// or the directory `dirfd` stands for.
static void set_base(struct pb_exec_event* event, struct task_struct* task, int dirfd) {
  if (event->path_bytes == 0 || event->path[0] == '/') return;
  if (dirfd == AT_FDCWD) {
    event->base_bytes = path_of(BPF_CORE_READ(task, fs, pwd.dentry),
                                BPF_CORE_READ(task, fs, pwd.mnt), task, event->base);
    return;
  }
  struct fdtable* table = BPF_CORE_READ(task, files, fdt);
  if (dirfd < 0 || (unsigned int)dirfd >= BPF_CORE_READ(table, max_fds)) return;
  struct file** fds = BPF_CORE_READ(table, fd);
  struct file* file = 0;
  if (bpf_probe_read_kernel(&file, sizeof file, fds + dirfd) != 0 || !file) return;
  event->base_bytes = path_of(BPF_CORE_READ(file, f_path.dentry),
                              BPF_CORE_READ(file, f_path.mnt), task, event->base);
}

struct rest_reader {
  unsigned long from;
  unsigned long end;
  int pid;
  bool complete;
};

static long send_rest_piece(unsigned int index, void* context) {
  struct rest_reader* r = context;
  if (r->from >= r->end) {
    r->complete = true;
    return 1;
  }
  struct pb_exec_rest* piece = bpf_ringbuf_reserve(&events, sizeof *piece, 0);
  if (!piece) return 1;
  unsigned long left = r->end - r->from;
  unsigned int size = left < sizeof piece->data ? (unsigned int)left : sizeof piece->data;
  piece->kind = PB_EXEC_REST;
  piece->pid = r->pid;
  piece->bytes = 0;
  piece->first = index == 0;
  if (bpf_probe_read_user(piece->data, size, (const void*)r->from) != 0) {
    bpf_ringbuf_discard(piece, 0);
    return 1;
  }
  piece->bytes = size;
  bpf_ringbuf_submit(piece, 0);
  r->from += size;
  return 0;
}

SEC("tp_btf/sched_process_fork")
int BPF_PROG(on_fork, struct task_struct* parent, struct task_struct* child) {
  if (!is_watched(parent)) return 0;
  if (!bpf_task_storage_get(&watched, child, 0, BPF_LOCAL_STORAGE_GET_F_CREATE)) {
    // No memory for the mark: the child, which has not run yet, would run
    // unseen.
    bpf_send_signal_task(child, SIGKILL, PIDTYPE_PID, 0);
    return 0;
  }
  __sync_fetch_and_add(&live_tasks, 1);
  return 0;
}

SEC("tp_btf/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct* task) {
  if (!is_watched(task)) return 0;
  bpf_task_storage_delete(&watched, task);
  if (__sync_fetch_and_add(&live_tasks, -1) != 1) return 0;
  struct pb_exec_event* event = reserve(PB_EXEC_ALL_GONE);
  if (event) bpf_ringbuf_submit(event, 0);
  return 0;
}

// The new image is in place, its arguments laid out by the kernel, and it
// has not run an instruction: what is read here is the kernel's own copy.
SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct* task, int old_pid, struct linux_binprm* bprm) {
  if (!is_watched(task)) return 0;
  unsigned long start = BPF_CORE_READ(task, mm, arg_start);
  unsigned long end = BPF_CORE_READ(task, mm, arg_end);
  unsigned long total = end > start ? end - start : 0;
  struct rest_reader rest = {start + PB_EXEC_EVENT_ARG_BYTES, end, pid_in_tracer_ns(task), false};
  if (total > PB_EXEC_EVENT_ARG_BYTES && !folding) {
    bpf_loop(MAX_REST_PIECES, send_rest_piece, &rest, 0);
  }
  struct pb_exec_event* event = reserve(PB_EXEC_RAN);
  if (!event) return 0;
  event->rest_complete = rest.complete;
  event->pid = pid_in_tracer_ns(task);
  event->ppid = pid_in_tracer_ns(BPF_CORE_READ(task, real_parent));
  struct dentry* exe = BPF_CORE_READ(bprm, file, f_path.dentry);
  struct vfsmount* exe_mnt = BPF_CORE_READ(bprm, file, f_path.mnt);
  event->exe_bytes = path_of(exe, exe_mnt, task, event->exe);
  event->exe_deleted = is_unlinked(exe, exe_mnt);
  long n = bpf_probe_read_kernel_str(event->path, sizeof event->path, BPF_CORE_READ(bprm, filename));
  event->path_bytes = n > 0 ? (unsigned int)n : 0;
  set_base(event, task, AT_FDCWD);
  event->arg_total = total;
  event->argc = BPF_CORE_READ(bprm, argc);
  unsigned long take = total < sizeof event->args ? total : sizeof event->args;
  if (take > 0 && bpf_probe_read_user(event->args, take, (const void*)start) == 0) {
    event->arg_bytes = (unsigned int)take;
  }
  bpf_ringbuf_submit(event, 0);
  return 0;
}

// An exec that fails returns: what it asked for is read from the caller,
// whose memory it still is.
struct argument_reader {
  struct pb_exec_event* event;
  unsigned long argv;
  unsigned int pointer_size;
  unsigned int used;
};

static long argument_step(unsigned int index, void* context) {
  struct argument_reader* r = context;
  if (r->used >= PB_EXEC_EVENT_ARG_BYTES) return 1;
  unsigned long pointer = 0;
  const void* at = (const void*)(r->argv + (unsigned long)index * r->pointer_size);
  if (bpf_probe_read_user(&pointer, r->pointer_size & 8 ? 8 : 4, at) != 0 || !pointer) return 1;
  unsigned int offset = r->used & (PB_EXEC_EVENT_ARG_BYTES - 1);
  long n = bpf_probe_read_user_str(r->event->args + offset, PB_EXEC_EVENT_ARG_BYTES - offset,
                                   (const void*)pointer);
  if (n <= 0) return 1;
  r->used += (unsigned int)n;
  r->event->argc++;
  return 0;
}

static void read_arguments(struct pb_exec_event* event, unsigned long argv, unsigned int size) {
  struct argument_reader reader = {event, argv, size, 0};
  bpf_loop(MAX_ARGUMENTS, argument_step, &reader, 0);
  event->arg_bytes = reader.used;
  event->arg_total = reader.used;
}

SEC("tp_btf/sys_exit")
int BPF_PROG(on_sys_exit, struct pt_regs* regs, long ret) {
  if (ret >= 0) return 0;
  long id = BPF_CORE_READ(regs, orig_ax);
  struct task_struct* task = bpf_get_current_task_btf();
  bool ia32 = BPF_CORE_READ(task, thread_info.status) & TS_COMPAT;
  bool x32 = !ia32 && (id & X32_SYSCALL_BIT);
  long nr = id & ~X32_SYSCALL_BIT;
  bool execve, execveat;
  if (ia32) {
    execve = nr == 11;
    execveat = nr == 358;
  } else {
    execve = nr == 59 || (x32 && nr == 520);
    execveat = (!x32 && nr == 322) || (x32 && nr == 545);
  }
  if (!execve && !execveat) return 0;
  if (!is_watched(task)) return 0;
  // The arguments as the ABI passes them.
  unsigned long a0 = ia32 ? BPF_CORE_READ(regs, bx) : BPF_CORE_READ(regs, di);
  unsigned long a1 = ia32 ? BPF_CORE_READ(regs, cx) : BPF_CORE_READ(regs, si);
  unsigned long a2 = BPF_CORE_READ(regs, dx);
  struct pb_exec_event* event = reserve(PB_EXEC_FAILED);
  if (!event) return 0;
  event->pid = pid_in_tracer_ns(task);
  event->ppid = pid_in_tracer_ns(BPF_CORE_READ(task, real_parent));
  event->error = (int)-ret;
  long n = bpf_probe_read_user_str(event->path, sizeof event->path,
                                   (const void*)(execveat ? a1 : a0));
  event->path_bytes = n > 0 ? (unsigned int)n : 0;
  set_base(event, task, execveat ? (int)a0 : AT_FDCWD);
  read_arguments(event, execveat ? a2 : a1, ia32 || x32 ? 4 : 8);
  bpf_ringbuf_submit(event, 0);
  return 0;
}
