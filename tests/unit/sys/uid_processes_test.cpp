// SPDX-License-Identifier: Apache-2.0
// Finding the processes of a uid, against a made-up /proc.

#include "router/sys/uid_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace pb {
namespace {

TEST(UidProcesses, RealEffectiveOrSavedUidOfALiveProcessCounts) {
  // The Uid line lists the real, effective, saved and file system uid, in that order. The 10010
  // case begins with the digits 1001, so it fails if uids are compared as text prefixes.
  struct Case {
    std::string status;
    bool counts;
  };
  const Case cases[] = {
      {"Name:\tsleep\nState:\tS (sleeping)\nUid:\t1001\t1001\t1001\t1001\n", true},
      {"State:\tR (running)\nUid:\t0\t1001\t0\t1001\n", true},  // effective
      {"State:\tS (sleeping)\nUid:\t0\t0\t1001\t0\n", true},    // saved
      {"State:\tS (sleeping)\nUid:\t0\t0\t0\t1001\n", false},   // file system only
      {"State:\tZ (zombie)\nUid:\t1001\t1001\t1001\t1001\n", false},
      {"State:\tS (sleeping)\nUid:\t10010\t10010\t10010\t10010\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    pbtest::TempDir proc;
    const std::filesystem::path dir = std::filesystem::path(proc.path()) / "42";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "status") << c.status;
    // The real /proc also has entries that are not pids. This one has no status file and must not
    // disturb the search.
    std::filesystem::create_directories(std::filesystem::path(proc.path()) / "self");
    EXPECT_EQ(uidHasProcesses(1001, proc.path()), c.counts) << c.status;
  }
}

TEST(UidProcesses, RootAndTheCallersOwnUidAreNeverAnApps) {
  EXPECT_FALSE(isAppUid(0));
  EXPECT_FALSE(isAppUid(::getuid()));
  // Adding to the caller's uid gives one that is neither 0 nor the caller's, whoever runs the
  // tests.
  EXPECT_TRUE(isAppUid(::getuid() + 1001));
}

}  // namespace
}  // namespace pb
