// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "exec/bind_target.hpp"
#include "exec/debug_log.hpp"

namespace pb::exec {
namespace {

namespace fs = std::filesystem;

// Runs prepareBindTarget and the debug log writer against real files in a temporary directory.
// SetUp lays out a root to mount into, a sibling directory standing for the host outside it, and
// one file and one directory as bind sources. prepare() hands the code both the root's descriptor
// and its path, and tests compare the returned descriptor with the file system by device and
// inode. The log tests reuse the same fixture for its directories and file helpers.
class ExecBindTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/pb-exec-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    // An O_PATH descriptor only names the directory for lookups relative to it and cannot read it.
    // O_DIRECTORY makes the open fail on anything else.
    rootFd_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd_);
    // The mode 0640 set next differs from the 0644 a new file usually gets under umask 022, so a
    // test can tell a copied mode from a default one.
    writeFile(base_ / "src-file", "source");
    ::chmod((base_ / "src-file").c_str(), 0640);
    fs::create_directories(base_ / "src-dir");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path) << content;
  }
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Result<UniqueFd> prepare(const fs::path& source, const std::string& inside) {
    return prepareBindTarget(source, rootFd_.get(), root_, inside);
  }
  // The object a descriptor names, as (device, inode).
  static std::pair<dev_t, ino_t> identity(int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return {info.st_dev, info.st_ino};
  }
  // lstat does not follow a final link, so a link left at the path would show its own inode and
  // fail the comparison.
  static std::pair<dev_t, ino_t> identity(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return {info.st_dev, info.st_ino};
  }

  fs::path base_, root_, outside_;
  UniqueFd rootFd_;
};

TEST_F(ExecBindTarget, DirectorySourceGetsDirectoryWithParents) {
  auto fd = prepare(base_ / "src-dir", "/a/b/c");
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(fs::is_directory(root_ / "a/b/c"));
  EXPECT_EQ(identity(fd->get()), identity(root_ / "a/b/c"));
  // Without search permission for others on the parents, a process under another uid could not
  // walk down to the mount.
  EXPECT_EQ(fs::status(root_ / "a/b").permissions() & fs::perms::others_exec,
            fs::perms::others_exec);
  // Preparing again finds what is there.
  EXPECT_TRUE(prepare(base_ / "src-dir", "/a/b/c"));
}

TEST_F(ExecBindTarget, FileSourceGetsEmptyFileWithItsPermissionBits) {
  // The umask is process-wide, so it is put back before the first assertion that could leave the
  // test early. 022 clears no bit of 0640, so the mode must arrive whole.
  const mode_t old = ::umask(022);
  auto fd = prepare(base_ / "src-file", "/etc/conf");
  ::umask(old);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(readFile(root_ / "etc/conf"), "");
  EXPECT_EQ(fs::status(root_ / "etc/conf").permissions(), fs::perms(0640));
  EXPECT_EQ(identity(fd->get()), identity(root_ / "etc/conf"));
}

TEST_F(ExecBindTarget, ExistingFileKeepsItsContents) {
  writeFile(root_ / "keep", "old");
  ASSERT_TRUE(prepare(base_ / "src-file", "/keep"));
  EXPECT_EQ(readFile(root_ / "keep"), "old");
}

TEST_F(ExecBindTarget, EmptyDirectoryGivesWayToFileNonEmptyOneFails) {
  fs::create_directories(root_ / "empty");
  // Linux mounts a file only over a non-directory, so the empty directory has to be replaced.
  ASSERT_TRUE(prepare(base_ / "src-file", "/empty"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "empty"));

  fs::create_directories(root_ / "full/x");
  const auto fd = prepare(base_ / "src-file", "/full");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "remove " + (root_ / "full").string() + ": directory not empty");
  EXPECT_TRUE(fs::is_directory(root_ / "full/x"));
}

TEST_F(ExecBindTarget, MissingSourceFails) {
  const auto fd = prepare(base_ / "nope", "/x");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(),
            "stat " + (base_ / "nope").string() + ": no such file or directory");
  // The source is looked at before anything is made in the root, so a failure leaves no stray
  // target.
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(ExecBindTarget, LinksPlantedInTheRootStayInsideIt) {
  // Absolute and climbing links, as an app could leave them in its root.
  fs::create_directory_symlink(outside_, root_ / "abs");
  // Followed on the host, this link leads to outside_. With root_ as the top, the .. has nowhere
  // to climb and it names root_/outside.
  fs::create_directory_symlink("../outside", root_ / "up");
  writeFile(outside_ / "secret", "host");
  fs::create_symlink(outside_ / "secret", root_ / "file-link");

  // Inside the root the absolute link dangles, so nothing can be made there
  // until the root itself has that path.
  const auto dangling = prepare(base_ / "src-dir", "/abs/made");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(),
            "mkdir " + (root_ / "abs").string() + ": no such file or directory");
  // relative_path drops the leading slash, so this builds the full host path of outside_ again
  // below root_, which gives the absolute link something to name.
  fs::create_directories(root_ / outside_.relative_path());
  auto viaAbs = prepare(base_ / "src-dir", "/abs/made");
  ASSERT_TRUE(viaAbs) << viaAbs.error().message();
  fs::create_directories(root_ / "outside");
  auto viaUp = prepare(base_ / "src-dir", "/up/made");
  ASSERT_TRUE(viaUp) << viaUp.error().message();
  auto viaFile = prepare(base_ / "src-file", "/up/file");
  ASSERT_TRUE(viaFile) << viaFile.error().message();

  // Together with the count of 1 below, this shows that the host directory gained no entry.
  EXPECT_EQ(fs::directory_iterator(outside_)->path().filename(), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  // The links resolve as the app sees them: relative to its own root.
  EXPECT_EQ(identity(viaAbs->get()), identity(root_ / outside_.relative_path() / "made"));
  EXPECT_EQ(identity(viaUp->get()), identity(root_ / "outside/made"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "outside/file"));

  // A link to a host file is resolved inside the root, where it names nothing.
  const auto viaFileLink = prepare(base_ / "src-file", "/file-link");
  ASSERT_FALSE(viaFileLink);
  EXPECT_EQ(readFile(outside_ / "secret"), "host");
}

class ExecDebugLog : public ExecBindTarget {};

TEST_F(ExecDebugLog, AppendsRecordsOnlyWhenEnabled) {
  const auto path = base_ / "pb-exec.log";
  DebugLog(false, path).record("quiet");
  EXPECT_FALSE(fs::exists(path));
  DebugLog(true, path).record("one");
  DebugLog(true, path).record("two");
  EXPECT_EQ(readFile(path), "[pb-exec] one\n[pb-exec] two\n");
  // 0022 covers the write bits of group and others, neither of which may be set on the log.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms(0022), fs::perms::none);
}

TEST_F(ExecDebugLog, NeverWritesThroughLinksOrIntoOddFiles) {
  writeFile(outside_ / "victim", "intact");
  fs::create_symlink(outside_ / "victim", base_ / "link.log");
  EXPECT_FALSE(appendToOwnFile(base_ / "link.log", "x\n"));
  EXPECT_EQ(readFile(outside_ / "victim"), "intact");

  // A FIFO without a reader must neither block nor be written.
  ASSERT_EQ(::mkfifo((base_ / "fifo.log").c_str(), 0666), 0);
  // A plain open of a FIFO for writing waits until a reader appears, so a blocking open would hang
  // the test here.
  EXPECT_FALSE(appendToOwnFile(base_ / "fifo.log", "x\n"));

  // Giving a file to another user needs privilege, so the ownership check runs only as root. There
  // the file's owner, 4321, differs from the effective uid 0.
  if (::geteuid() == 0) {
    writeFile(base_ / "theirs.log", "theirs");
    ASSERT_EQ(::chown((base_ / "theirs.log").c_str(), 4321, 4321), 0);
    EXPECT_FALSE(appendToOwnFile(base_ / "theirs.log", "x\n"));
    EXPECT_EQ(readFile(base_ / "theirs.log"), "theirs");
  }
}

}  // namespace
}  // namespace pb::exec
