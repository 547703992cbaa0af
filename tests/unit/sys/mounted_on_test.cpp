// SPDX-License-Identifier: Apache-2.0
// Whether a path is a mount's root, asked of the real system: only the path
// itself counts, never what a link there names.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "router/sys/system_calls.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

TEST(MountedOn, OnlyTheRootOfAMountItselfCounts) {
  pbtest::TempDir tmp;
  const std::string link = tmp / "link-to-proc";
  std::filesystem::create_directory_symlink("/proc", link);
  std::filesystem::create_directory(tmp / "dir");
  struct Case {
    std::string path;
    bool mounted;
  };
  const Case cases[] = {
      {"/proc", true},
      {"/", true},
      {link, false},
      {tmp / "dir", false},
      {tmp / "missing", false},
      {tmp / "missing/below", false},
  };
  RealSystemCalls sys;
  for (const auto& c : cases) EXPECT_EQ(sys.mountedOn(c.path), c.mounted) << c.path;
}

}  // namespace
}  // namespace pb
