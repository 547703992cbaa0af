// SPDX-License-Identifier: Apache-2.0
#include "router/data_dir_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace pb {
namespace {

// Checks that a data directory has one holder at a time and that a refused caller learns who holds
// it. Both attempts run in this process, so the pid in the message is the test's own. Resetting
// the first lock must be enough for a new attempt to succeed.
TEST(DataDirLock, SecondHolderIsRefusedUntilTheFirstEnds) {
  pbtest::TempDir dir;
  auto first = lockDataDir(dir.path());
  ASSERT_TRUE(first) << first.error().message();

  // flock conflicts between open file descriptions, even within one process.
  auto second = lockDataDir(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "data directory " + dir.path() + " is in use by pb-router pid " +
                std::to_string(::getpid()) + " (lock file " + dir.path() + "/.pb-router.lock)");

  first->reset();
  EXPECT_TRUE(lockDataDir(dir.path()));
}

TEST(DataDirLock, MissingDirectoryIsAnError) {
  pbtest::TempDir dir;
  auto lock = lockDataDir(dir / "absent");
  // The lock does not create a missing directory; opening the lock file inside it fails and that
  // error is passed on.
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().message().starts_with("lock data directory: open "))
      << lock.error().message();
}

}  // namespace
}  // namespace pb
