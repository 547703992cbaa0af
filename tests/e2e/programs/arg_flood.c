// SPDX-License-Identifier: Apache-2.0
// A flood of execs with large arguments: N times, PROGRAM with eight
// arguments of 128 KiB each (the most one argument may hold), one after the
// other; an app that would wash every earlier record out of a trace.
//
//   arg-flood N PROGRAM
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kArgs = 8, kArgBytes = 128 * 1024 - 1 };

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: arg-flood N PROGRAM\n");
    return 2;
  }
  const int n = atoi(argv[1]);
  char* big = malloc(kArgBytes + 1);
  if (!big) return 1;
  memset(big, 'x', kArgBytes);
  big[kArgBytes] = '\0';
  char* floodArgv[kArgs + 2] = {argv[2]};
  for (int i = 1; i <= kArgs; ++i) floodArgv[i] = big;
  floodArgv[kArgs + 1] = NULL;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      execv(argv[2], floodArgv);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
