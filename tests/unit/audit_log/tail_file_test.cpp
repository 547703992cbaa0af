// SPDX-License-Identifier: Apache-2.0
#include "router/audit_log/tail_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace pb {
namespace {

using Pieces = std::vector<std::string>;

// Checks that tailFile returns the last n pieces of a file split at line feeds, reading no further
// back than a window, and that it returns nothing for what is not a regular file. A final line
// feed leaves an empty last piece, so "a\nb\n" with n of 2 gives "b" and "". Carriage returns stay
// in the piece. The later tests use a file of many lines, a huge sparse file, a link, a FIFO and a
// missing name.
TEST(TailFile, LastPiecesFromTheEnd) {
  pbtest::TempDir dir;
  const struct {
    const char* text;
    size_t n;
    // The three-line text has 15 bytes. A window of 8 begins inside "bbbb", so that piece is
    // dropped; a window of 11 begins at the line feed before it, so it is whole and kept.
    size_t window;
    Pieces want;
  } cases[] = {
      {"a\nb\n", 2, kTailWindow, {"b", ""}},
      {"a\nb\n", 5, kTailWindow, {"a", "b", ""}},
      {"a\r\nb", 5, kTailWindow, {"a\r", "b"}},
      {"", 3, kTailWindow, {""}},
      {"a\nb\n", 0, kTailWindow, {}},
      // Only the window is read: a piece that begins before it is left out.
      {"aaaa\nbbbb\ncccc\n", 10, 8, {"cccc", ""}},
      {"aaaa\nbbbb\ncccc\n", 10, 11, {"bbbb", "cccc", ""}},
      {"no line feed at all", 3, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(dir / "log", std::ios::trunc) << c.text;
    EXPECT_EQ(tailFile(dir / "log", c.n, c.window), c.want);
  }
}

TEST(TailFile, ReadsAcrossChunksAndStaysWithinTheWindowOfAHugeSparseFile) {
  pbtest::TempDir dir;
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + "\n";
  std::ofstream(dir / "log") << many;
  const Pieces tail = tailFile(dir / "log", 3);
  EXPECT_EQ(tail, (Pieces{"line 19998", "line 19999", ""}));

  // 64 GiB of nothing but NUL bytes, then one line.
  { std::ofstream(dir / "sparse") << ""; }
  // Growing the file this way leaves a hole, so it takes next to no disk space.
  std::filesystem::resize_file(dir / "sparse", 64ULL << 30);
  // The leading line feed ends the run of NUL bytes. That run begins before the window, so two
  // pieces come back although 5000 were asked for.
  std::ofstream(dir / "sparse", std::ios::app) << "\nlast\n";
  EXPECT_EQ(tailFile(dir / "sparse", 5000), (Pieces{"last", ""}));
}

TEST(TailFile, LinksAndFifosReadAsNothing) {
  pbtest::TempDir dir;
  std::ofstream(dir / "real") << "secret\n";
  std::filesystem::create_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);  // would block a plain open
  // Nothing means no pieces at all, unlike an empty regular file, which gives one empty piece.
  EXPECT_TRUE(tailFile(dir / "link", 5).empty());
  EXPECT_TRUE(tailFile(dir / "fifo", 5).empty());
  EXPECT_TRUE(tailFile(dir / "missing", 5).empty());
}

}  // namespace
}  // namespace pb
