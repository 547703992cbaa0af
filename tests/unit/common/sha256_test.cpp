// SPDX-License-Identifier: Apache-2.0
#include "common/sha256.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace pb {
namespace {

// Installed package trees are hashed at every start, and an app can plant
// anything in them: a FIFO would block the open, a device feed it forever.
TEST(HashFile, OnlyRegularFilesAreRead) {
  pbtest::TempDir dir;
  std::ofstream(dir / "file") << "abc";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(hashFileHex(dir / "file"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashFileHex(dir / "fifo"), "");
  EXPECT_EQ(hashFileHex("/dev/zero"), "");
}

}  // namespace
}  // namespace pb
