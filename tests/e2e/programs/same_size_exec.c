// SPDX-License-Identifier: Apache-2.0
// Execs itself from stage to stage with arguments of the same size, with
// address-space randomisation off, so every image lays out its arguments at
// the same address as the one before: a tracer that tells an exec from a
// failed one by the image's look cannot see the later stages.
//
//   same-size-exec STAGES    runs stages 0 to STAGES, the last one exits 0
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/personality.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: same-size-exec STAGES [STAGE]\n");
    return 2;
  }
  const int stages = atoi(argv[1]);
  const int stage = argc > 2 ? atoi(argv[2]) : 0;
  if (stage >= stages) return 0;
  // Stage 0 only turns randomisation off for the images after it.
  if (stage == 0) personality(ADDR_NO_RANDOMIZE);
  char next[2] = {(char)('1' + stage), '\0'};
  char* const nextArgv[] = {argv[0], argv[1], next, NULL};
  char* const env[] = {NULL};
  execve("/proc/self/exe", nextArgv, env);
  perror("exec");
  return 1;
}
