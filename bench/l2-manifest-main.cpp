// SPDX-License-Identifier: Apache-2.0
// Prints the level-2 file manifest of the roots given on the command line;
// built by bench/l2-manifest-vs-sha256sum.sh.
#include <cstdio>
#include <string>
#include <vector>

#include "router/level2/file_manifest.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> roots(argv + 1, argv + argc);
  const std::string manifest = pb::fileManifest(roots);
  std::fwrite(manifest.data(), 1, manifest.size(), stdout);
  return 0;
}
