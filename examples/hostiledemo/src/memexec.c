// SPDX-License-Identifier: Apache-2.0
/* memexec PROGRAM ARGV0 [ARGS...]: copies PROGRAM into an anonymous memory
 * file and runs it from there (fexecve), so no path on any file system names
 * what ran. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: memexec PROGRAM ARGV0 [ARGS...]\n");
    return 2;
  }
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  int mem = memfd_create(argv[2], 0);
  if (in < 0 || mem < 0) {
    perror("memexec");
    return 1;
  }
  char buffer[65536];
  ssize_t n;
  while ((n = read(in, buffer, sizeof buffer)) > 0) {
    if (write(mem, buffer, (size_t)n) != n) {
      perror("memexec: write");
      return 1;
    }
  }
  fexecve(mem, argv + 2, environ);
  perror("memexec: fexecve");
  return 1;
}
