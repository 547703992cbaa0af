// SPDX-License-Identifier: Apache-2.0
// A .vpk archive as the installer unpacks it, into a fresh directory that
// must keep everything beneath it.
#include "common/vpk.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz_target.hpp"

PB_FUZZ_TARGET(vpk) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/pb-fuzz-vpk.XXXXXX";
  if (!::mkdtemp(pattern)) return 0;
  const fs::path root(pattern);
  {
    std::ofstream(root / "in.vpk", std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directory(root / "out");
  (void)pb::extractTarGz(root / "in.vpk", root / "out", {.maxBytes = 1 << 20, .maxEntries = 1000});
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
