// SPDX-License-Identifier: Apache-2.0
// Every fuzz target's corpus, saved crashes included, replayed; in a
// sanitized build this runs under AddressSanitizer and UBSan.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_target.hpp"

namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryTargetReplaysItsCorpus) {
  const fs::path root = PB_FUZZ_CORPUS;
  ASSERT_GE(pb::fuzz::targets().size(), 9u);
  for (const auto& [name, entry] : pb::fuzz::targets()) {
    SCOPED_TRACE(name);
    size_t replayed = 0;
    for (const auto& file : fs::directory_iterator(root / name)) {
      std::ifstream in(file.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0)
          << file.path();
      ++replayed;
    }
    EXPECT_GT(replayed, 0u) << "no seed inputs for " << name;
  }
}

}  // namespace
