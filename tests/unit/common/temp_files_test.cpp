// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "common/fs_tree.hpp"

namespace pb::fs {
namespace {

// Checks that temporary directories and files vanish from disk when their owning objects go out of
// scope. The tests copy the path out of an inner block and look for it afterwards. The lookup uses
// lstat, so a leftover symbolic link would count as existing even if its target were gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(TempDir, GoesWithItsContentsOnlyWhenItsLastHolderEnds) {
  std::string path;
  {
    auto made = TempDir::create("pb-unit-tempdir-");
    ASSERT_TRUE(made) << made.error().message();
    path = made->path();
    ASSERT_EQ(::mkdir((path + "/sub").c_str(), 0700), 0);
    std::ofstream(path + "/sub/file") << "x";
    // Ownership moves to this object, which is destroyed before "made". The emptied original must
    // then cope with having nothing left to remove.
    std::optional<TempDir> moved(std::move(*made));
  }
  EXPECT_FALSE(exists(path));
}

TEST(TempFile, PrivateFileWithSuffixWhoseNameGoesAtScopeExit) {
  std::string path;
  {
    auto made = TempFile::create("pb-unit-tempfile-", ".vpk");
    ASSERT_TRUE(made) << made.error().message();
    path = made->path();
    EXPECT_TRUE(path.ends_with(".vpk")) << path;
    struct stat st {};
    ASSERT_EQ(::fstat(made->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));
}

}  // namespace
}  // namespace pb::fs
