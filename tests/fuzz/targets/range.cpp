// SPDX-License-Identifier: Apache-2.0
// A Range header against a file size taken from the input's first 8 bytes.
#include <cstring>

#include "fuzz_target.hpp"
#include "router/http/files.hpp"

PB_FUZZ_TARGET(range) {
  uint64_t fileSize = 0;
  if (size < sizeof fileSize) return 0;
  std::memcpy(&fileSize, data, sizeof fileSize);
  auto ranges = pb::http::parseRange(pb::fuzz::text(data + 8, size - 8), fileSize);
  if (!ranges) return 0;
  for (const auto& range : *ranges) {
    if (range.start >= fileSize || range.length > fileSize - range.start) __builtin_trap();
  }
  return 0;
}
