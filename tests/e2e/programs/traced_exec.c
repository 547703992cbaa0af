// SPDX-License-Identifier: Apache-2.0
// An exec by a process that another process of the app already traces, so
// no tracer of ours could take hold of it: the exec must not run unseen.
//
//   traced-exec PROGRAM   prints the traced child's wait status
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: traced-exec PROGRAM\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(126);
    raise(SIGSTOP);
    char* const childArgv[] = {argv[1], NULL};
    execv(argv[1], childArgv);
    _exit(127);
  }
  int status = 0;
  // Let it on through every stop (its exec's included) until it ends.
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    const int signal = WSTOPSIG(status) == SIGSTOP || WSTOPSIG(status) == SIGTRAP
                           ? 0
                           : WSTOPSIG(status);
    ptrace(PTRACE_CONT, pid, NULL, (void*)(long)signal);
  }
  printf("%d\n", status);
  return 0;
}
