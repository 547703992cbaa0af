// SPDX-License-Identifier: (GPL-2.0-only OR BSD-2-Clause)
#pragma once
// One event of the in-kernel exec watch, as the BPF program writes it into
// its ring buffer and the tracer reads it. Plain C: both sides include it.

#define PB_EXEC_EVENT_PATH_BYTES 4096
#define PB_EXEC_EVENT_ARG_BYTES 4096

enum pb_exec_event_kind {
  PB_EXEC_RAN = 1,       // a new image is in place and has not run
  PB_EXEC_FAILED = 2,    // an exec returned an error
  PB_EXEC_ALL_GONE = 3,  // the last watched task ended
  PB_EXEC_REST = 4,      // the next piece of an argument area past args[]
};

// The argument area past what an event keeps comes in pieces, before the
// event itself, so its digest is of the kernel's copy too.
struct pb_exec_rest {
  unsigned int kind;
  int pid;
  unsigned int bytes;  // of data[]
  unsigned int first;  // the first piece of its exec's rest
  char data[PB_EXEC_EVENT_ARG_BYTES];
};

struct pb_exec_event {
  unsigned int kind;
  int pid;  // the process (thread group)
  int ppid;
  int error;                // PB_EXEC_FAILED: the errno
  unsigned int exe_bytes;   // of exe[], without a NUL; 0 when unknown
  unsigned int exe_deleted; // the program's file is unlinked (or never was linked)
  unsigned int path_bytes;  // of path[], with its NUL
  unsigned int base_bytes;  // of base[] (what a relative path is relative to)
  unsigned int arg_bytes;   // of args[], at most PB_EXEC_EVENT_ARG_BYTES
  unsigned int rest_complete;  // every piece past args[] came before the event
  unsigned long long arg_total;  // the whole argument area
  unsigned long long argc;
  char exe[PB_EXEC_EVENT_PATH_BYTES];
  char path[PB_EXEC_EVENT_PATH_BYTES];
  char base[PB_EXEC_EVENT_PATH_BYTES];
  char args[PB_EXEC_EVENT_ARG_BYTES];
};
