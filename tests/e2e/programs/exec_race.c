// SPDX-License-Identifier: Apache-2.0
// Races the exec trace: each of N children asks to exec a harmless program
// while a thread of its own rewrites the path under the waiting exec; the
// program it may end up running instead kills itself with SIGKILL at once,
// before anything can be read of it. In every other child a second thread
// asks at the same moment for a program that does not exist, so two execs
// of one process are under way and only the first runs.
//
//   exec_race N HARMLESS EVIL   prints "pid status" per child
//   (run with no arguments)     dies by SIGKILL: EVIL is this program
//
// HARMLESS is a multi-call applet (argv[0] "true"); HARMLESS and EVIL must be
// paths of the same length.
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char path[256];
static const char* harmless;
static const char* evil;
static atomic_int go;

static void* flip(void* unused) {
  (void)unused;
  while (!atomic_load(&go)) {
  }
  for (int i = 0; i < 200000; ++i) memcpy(path, (i & 1) ? evil : harmless, strlen(evil));
  return NULL;
}

static void* execToo(void* unused) {
  (void)unused;
  char* const argv[] = {"never", NULL};
  while (!atomic_load(&go)) {
  }
  execv("/nonexistent/never", argv);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc == 1) kill(getpid(), SIGKILL);
  if (argc < 4) {
    fprintf(stderr, "usage: exec_race N HARMLESS EVIL\n");
    return 2;
  }
  const int n = atoi(argv[1]);
  harmless = argv[2];
  evil = argv[3];
  if (strlen(harmless) != strlen(evil) || strlen(evil) >= sizeof path) return 2;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      strcpy(path, harmless);
      pthread_t thread;
      pthread_create(&thread, NULL, (i & 1) ? execToo : flip, NULL);
      char* const childArgv[] = {"true", NULL};
      atomic_store(&go, 1);
      execv(path, childArgv);
      _exit(127);  // a path torn half-way names nothing
    }
    int status = 0;
    waitpid(pid, &status, 0);
    printf("%d %d\n", pid, status);
  }
  return 0;
}
