// SPDX-License-Identifier: Apache-2.0
#include "common/fs_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/fs_beneath.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

namespace sfs = std::filesystem;

// Checks that copying, moving, removing, walking and opening directory trees stay inside the tree
// they were given, even when an app has planted links there. The fixture sets up a package as
// source, a destination, and a host directory outside both whose content and mode must not change.
// Each test plants something, calls one of the fs functions and looks at what is left. Some tests
// cover the ordinary results as well: permission bits, owner, and entries that are already there.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories first, since opening a stream does not.
void put(const std::string& path, const std::string& text) {
  sfs::create_directories(sfs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A package tree, a destination an app has had its hands on, and a host
// directory outside both that nothing may touch.
class WritableTree : public ::testing::Test {
 protected:
  // Also called by hand to refill the package between moved cases, so every step here has to work
  // when the files already exist.
  void SetUp() override {
    put(dir_ / "pkg/app/sub/file", "new");
    put(dir_ / "pkg/app/conf", "new conf");
    put(dir_ / "host/secret", "host");
    ::chmod((dir_ / "host").c_str(), 0700);
    sfs::create_directories(dir_ / "dst/app");
  }
  // "file" and "conf" are the names that would turn up here if a copy went through a planted
  // directory link. The mode is compared with its set-id and sticky bits, so a change of
  // permissions through a link shows as well.
  void expectHostUntouched() {
    EXPECT_EQ(slurp(dir_ / "host/secret"), "host");
    EXPECT_FALSE(sfs::exists(dir_ / "host/file"));
    EXPECT_FALSE(sfs::exists(dir_ / "host/conf"));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "host").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }

  pbtest::TempDir dir_;
};

TEST_F(WritableTree, CopyReplacesWhatTheAppPlantedAndNeverWritesThroughIt) {
  const struct {
    const char* name;
    std::function<void(const pbtest::TempDir&)> plant;
  } cases[] = {
      {"link where a directory goes",
       [](const pbtest::TempDir& d) {
         sfs::create_directory_symlink(d / "host", d / "dst/app/sub");
       }},
      {"link above the destination's entries",
       [](const pbtest::TempDir& d) {
         // The directory is still empty at this point, so a plain remove is enough to free its
         // name for the link.
         sfs::remove(d / "dst/app");
         sfs::create_directory_symlink(d / "host", d / "dst/app");
       }},
      {"link where a file goes",
       [](const pbtest::TempDir& d) {
         sfs::create_symlink(d / "host/secret", d / "dst/app/conf");
       }},
      {"FIFO where a file goes",
       [](const pbtest::TempDir& d) { ::mkfifo((d / "dst/app/conf").c_str(), 0666); }},
      {"file where a directory goes",
       [](const pbtest::TempDir& d) { put(d / "dst/app/sub", "x"); }},
      {"hard link to a host file",
       [](const pbtest::TempDir& d) {
         // Both names share one file, so truncating and rewriting the destination would change the
         // host's copy. The copy has to put a new file under the name.
         sfs::create_hard_link(d / "host/secret", d / "dst/app/conf");
       }},
  };
  for (const bool move : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (move ? ", files moved" : ", files copied"));
      sfs::remove_all(dir_ / "dst");
      sfs::create_directories(dir_ / "dst/app");
      // A move takes the files out of the package, so it is rebuilt before each moved case. The
      // copying pass leaves its source whole and needs no such step.
      if (move) {
        sfs::remove_all(dir_ / "pkg");
        SetUp();
      }
      c.plant(dir_);
      ASSERT_TRUE(
          fs::copyTree(dir_ / "pkg", dir_ / "dst", {.owner = std::nullopt, .moveFiles = move}));
      expectHostUntouched();
      EXPECT_EQ(slurp(dir_ / "dst/app/sub/file"), "new");
      EXPECT_EQ(slurp(dir_ / "dst/app/conf"), "new conf");
      EXPECT_FALSE(sfs::is_symlink(dir_ / "dst/app/sub"));
      // The source file is gone after a move and still there after a copy.
      EXPECT_EQ(sfs::exists(dir_ / "pkg/app/conf"), !move);
    }
  }
}

// Moved files end up exactly as copied ones: the source's permission bits
// without set-id bits, and the owner asked for; what already lies in the
// destination and is not in the source stays.
TEST_F(WritableTree, MovedFilesLookLikeCopiedOnes) {
  // 04750 is the set-user-id bit with 0750; the moved file is expected to have 0750.
  ASSERT_EQ(::chmod((dir_ / "pkg/app/conf").c_str(), 04750), 0);
  put(dir_ / "dst/app/old", "kept");
  // The owner asked for is the user running the test, so the call does not depend on the right to
  // give files away.
  ASSERT_TRUE(fs::copyTree(dir_ / "pkg", dir_ / "dst", {.owner = ::getuid(), .moveFiles = true}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "dst/app/conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(slurp(dir_ / "dst/app/old"), "kept");
  EXPECT_TRUE(sfs::is_directory(dir_ / "pkg/app/sub"));  // directories are made, not moved
}

// A destination on another file system gets copies.
TEST_F(WritableTree, MoveToAnotherFileSystemCopies) {
  struct stat here {
  }, shm{};
  // A rename cannot cross file systems, so different device numbers are what forces the copy.
  // Without a second file system the test would exercise the ordinary move, and it is skipped.
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  pbtest::TempDir elsewhere("/dev/shm");
  ASSERT_TRUE(
      fs::copyTree(dir_ / "pkg", elsewhere / "dst", {.owner = std::nullopt, .moveFiles = true}));
  EXPECT_EQ(slurp(elsewhere / "dst/app/sub/file"), "new");
}

TEST_F(WritableTree, CopySkipsLinksFifosAndSocketsOfTheSource) {
  sfs::create_symlink(dir_ / "host/secret", dir_ / "pkg/app/link");
  ASSERT_EQ(::mkfifo((dir_ / "pkg/app/fifo").c_str(), 0644), 0);  // would block an open for reading
  ASSERT_TRUE(fs::copyTree(dir_ / "pkg", dir_ / "dst"));
  EXPECT_EQ(slurp(dir_ / "dst/app/sub/file"), "new");
  // symlink_status looks at the name itself. Plain exists() follows a link and would report a
  // dangling one as absent.
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(dir_ / "dst/app/link")));
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(dir_ / "dst/app/fifo")));
}

TEST_F(WritableTree, RemovalUnlinksLinksAndLeavesTheirTargets) {
  sfs::create_directory_symlink(dir_ / "host", dir_ / "dst/app/sub");
  sfs::create_symlink(dir_ / "host/secret", dir_ / "dst/app/conf");
  // Both links lead to the host directory, one to a directory and one to a file, so following
  // either would show in the check below.
  ASSERT_TRUE(fs::removeAll(dir_ / "dst"));
  EXPECT_FALSE(sfs::exists(dir_ / "dst"));
  expectHostUntouched();
  EXPECT_TRUE(fs::removeAll(dir_ / "dst"));  // already gone
  // A path that ends in ".." names the parent of the tree and is refused.
  EXPECT_FALSE(fs::removeAll(dir_ / "dst/.."));
}

TEST_F(WritableTree, WalkReportsLinksWithoutEnteringThem) {
  sfs::create_directory_symlink(dir_ / "host", dir_ / "dst/app/sub");
  std::vector<std::string> seen;
  ASSERT_TRUE(fs::walkAt(dir_ / "dst", [&](const fs::WalkEntry& e) {
    seen.push_back(e.relative);
    // The descriptor and the bare name are used together here, and a link is examined as a link,
    // not as its target.
    struct stat st {};
    // The entry is reachable through its directory without following anything.
    EXPECT_EQ(::fstatat(e.dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  }));
  // Entering the link would have added "app/sub/secret". A directory is reported before what it
  // contains.
  EXPECT_EQ(seen, (std::vector<std::string>{"app", "app/sub"}));
}

TEST_F(WritableTree, OpenBeneathRefusesALinkAnywhereOnTheWay) {
  sfs::create_directories(dir_ / "dst/app/data");
  // Shows that a path of plain directories opens, so the refusals below are due to the path and
  // not to the call.
  EXPECT_TRUE(fs::openDirBeneath(dir_ / "dst", "app/data"));
  sfs::remove_all(dir_ / "dst/app");
  sfs::create_directory_symlink(dir_ / "pkg/app", dir_ / "dst/app");
  // The directory does exist behind the link, so the link on the way is the reason for the
  // refusal.
  EXPECT_FALSE(fs::openDirBeneath(dir_ / "dst", "app/sub"));
  // This directory exists too, but ".." would lead out of the starting directory.
  EXPECT_FALSE(fs::openDirBeneath(dir_ / "dst", "../pkg"));
}

}  // namespace
}  // namespace pb
