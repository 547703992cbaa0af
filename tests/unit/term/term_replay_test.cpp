// SPDX-License-Identifier: Apache-2.0
// What a browser that joins a running session is shown: the ring of recent
// output and the modes the command had switched on.

#include <gtest/gtest.h>

#include "term/output_ring.hpp"
#include "term/replay_filter.hpp"
#include "term/screen_modes.hpp"

namespace pb::term {
namespace {

TEST(OutputRing, KeepsEverythingUntilFull) {
  OutputRing ring(16);
  EXPECT_TRUE(ring.empty());
  ring.append("no line end");
  ring.append("");
  EXPECT_EQ(ring.replay(), "no line end") << "nothing dropped: shown from the first byte";
  ring.append("\x1b[");
  ring.append("1m");
  EXPECT_EQ(ring.replay(), "no line end\x1b[1m");
}

TEST(OutputRing, DropsTheOldestAndStartsAtALine) {
  OutputRing ring(10);
  ring.append("abc\ndef\n");
  ring.append("ghij");  // 12 bytes: "ab" goes
  EXPECT_EQ(ring.replay(), "def\nghij") << "the cut line is not shown";
  // Many small writes wrap around the buffer more than once.
  for (int i = 0; i < 7; ++i) ring.append("x\n");
  EXPECT_EQ(ring.replay(), "x\nx\nx\nx\n");
  ring.append("0123456789ABCDEF");  // longer than the ring: only its tail
  EXPECT_EQ(ring.replay(), "6789ABCDEF") << "no line end left: shown whole";
  ring.append("\nz");
  EXPECT_EQ(ring.replay(), "z");
}

TEST(OutputRing, ExactlyFullHasDroppedNothing) {
  OutputRing ring(4);
  ring.append("ab\ncd");
  EXPECT_EQ(ring.replay(), "cd");
  OutputRing exact(4);
  exact.append("a\nbc");
  EXPECT_EQ(exact.replay(), "a\nbc");
}

TEST(ScreenModes, FollowsPrivateModesAcrossPieces) {
  struct Case {
    std::vector<std::string> output;
    std::string restore;
  } cases[] = {
      {{}, ""},
      // A full-screen program: alternate screen, cursor keys, hidden cursor.
      {{"\x1b[?1049h\x1b[?1h\x1b=", "\x1b[?25l"}, "\x1b[?1049h\x1b[?1h\x1b=\x1b[?25l"},
      // The same sequences split at every place.
      {{"\x1b", "[", "?", "10", "49", "h"}, "\x1b[?1049h"},
      // Several modes in one sequence, then some switched off again.
      {{"\x1b[?1000;1006;2004h", "\x1b[?1000l"}, "\x1b[?2004h\x1b[?1006h"},
      // The program left the alternate screen and showed the cursor.
      {{"\x1b[?1049h\x1b[?25l", "text\x1b[?1049l\x1b[?25h"}, ""},
      // A full reset forgets everything before it.
      {{"\x1b[?1h\x1b[?2004h",
        "\x1b"
        "c"},
       ""},
      // Not private modes: ANSI mode 4 (insert), and a sequence with an
      // intermediate byte.
      {{"\x1b[4h\x1b[?$p\x1b[1;2H"}, ""},
      // What a title or a clipboard string holds is text.
      {{"\x1b]0;[?1049h\x07", "\x1b]52;c;[?1h\x1b\\", "[?2004h"}, ""},
      // An escape that cuts a sequence short starts a new one.
      {{"\x1b[?10\x1b[?2004h"}, "\x1b[?2004h"},
      {{"\x1b[?1004h"}, "\x1b[?1004h"},
  };
  for (const auto& c : cases) {
    ScreenModes modes;
    std::string joined;
    for (const auto& piece : c.output) {
      modes.scan(piece);
      joined += piece;
    }
    EXPECT_EQ(modes.restore(), c.restore) << testing::PrintToString(joined);
  }
}

TEST(ReplayFilter, QueriesAreNotAskedAgain) {
  struct Case {
    std::string output;
    std::string replayed;
  } cases[] = {
      // Device attributes, cursor position and status, with text around.
      {"a\x1b[cb\x1b[0c\x1b[>c\x1b[=0c\x1b[6n\x1b[?6n\x1b[5nc", "abc"},
      // A mode's state, the terminal's version, window reports, parameters,
      // keyboard flags.
      {"\x1b[?2004$p\x1b[4$p\x1b[>q\x1b[14t\x1b[18t\x1b[21t\x1b[1x\x1b[?u", ""},
      // Colours, the clipboard, settings and capabilities, either terminator.
      {"\x1b]10;?\x07\x1b]11;?\x1b\\\x1b]4;1;?\x07\x1b]52;c;?\x07\x1bP$qm\x1b\\"
       "\x1bP+q544e\x1b\\",
       ""},
      // The 8-bit forms as UTF-8.
      {"x\xc2\x9b"
       "6ny\xc2\x9d"
       "11;?\xc2\x9c"
       "z",
       "xyz"},
      // What only looks alike stays: colours and modes set, a window resized,
      // titles and clipboard texts, a sequence with another final byte.
      {"\x1b[1;31m\x1b[?1049h\x1b[8;24;80t\x1b[22t\x1b]0;why?\x07\x1b]52;c;aGk=\x07\x1b[2J",
       "\x1b[1;31m\x1b[?1049h\x1b[8;24;80t\x1b[22t\x1b]0;why?\x07\x1b]52;c;aGk=\x07\x1b[2J"},
      {"\x1b[>1n\x1b[?1$", "\x1b[>1n\x1b[?1$"},
      // A sequence cut short by another is no query; the one that cut it is.
      {"\x1b[6\x1b[6n!", "\x1b[6!"},
      {"\x1b]11;?\x1b[5n", "\x1b]11;?"},
      // The ring may end inside a query: kept for the output still to come.
      {"done\x1b[6", "done\x1b[6"},
      {"done\x1b]11;?", "done\x1b]11;?"},
      {"\x1b", "\x1b"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutQueries(c.output), c.replayed) << c.output;
}

}  // namespace
}  // namespace pb::term
