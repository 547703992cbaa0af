// SPDX-License-Identifier: Apache-2.0
// Races the exec trace's arguments: each of N children execs this program
// with an argument that a thread of its own keeps rewriting while the exec
// copies it, so the new image gets one of two texts, or a mix of them. The
// new image prints its pid and the argument it got, for the test to hold
// against the trace.
//
//   argv-rewrite N        forks N children, one after the other
//   argv-rewrite got ARG  (the new image) prints "pid ARG"
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char argument[] = "harmless-argument";
static const char* const texts[] = {"harmless-argument", "evil--command-now"};
static atomic_int go;

static void* flip(void* unused) {
  (void)unused;
  while (!atomic_load(&go)) {
  }
  for (unsigned i = 0;; ++i) memcpy(argument, texts[i & 1], sizeof argument - 1);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "got") == 0) {
    printf("%d %s\n", getpid(), argv[2]);
    return 0;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: argv-rewrite N\n");
    return 2;
  }
  const int n = atoi(argv[1]);
  setvbuf(stdout, NULL, _IOLBF, 0);
  for (int i = 0; i < n; ++i) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      pthread_t thread;
      pthread_create(&thread, NULL, flip, NULL);
      char* const childArgv[] = {argv[0], "got", argument, NULL};
      atomic_store(&go, 1);
      execv("/proc/self/exe", childArgv);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
