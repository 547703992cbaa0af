// SPDX-License-Identifier: Apache-2.0
/* A program the package ships under the name of an intercepted command: the
 * shim never sees it, only the exec trace does. It only prints what it was
 * asked to do. */
#include <stdio.h>

int main(int argc, char** argv) {
  printf("shipped ip:");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf("\n");
  return 0;
}
