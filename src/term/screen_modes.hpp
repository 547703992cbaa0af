// SPDX-License-Identifier: Apache-2.0
#pragma once
// The terminal modes a command switched on that a replay may not bring back:
// the sequence that set them may be older than what the output ring still
// holds. The output is followed as it passes; restore() gives the sequences
// that put a freshly reset terminal into the same modes: the alternate
// screen of a full-screen program, the key encodings it asked for (cursor
// and keypad keys, bracketed paste), mouse reporting and a hidden cursor.

#include <string>
#include <string_view>

namespace pb::term {

class ScreenModes {
 public:
  // Takes output in pieces of any size; a sequence may be split anywhere.
  void scan(std::string_view bytes);
  std::string restore() const;

 private:
  enum class State { Ground, Escape, Csi, String, StringEscape };

  void privateMode(unsigned mode, bool on);
  void endCsi(char final);
  void reset();

  State state_ = State::Ground;
  // The parameters of the control sequence being read, when it is one of
  // the private "ESC [ ?" kind; anything longer than a few numbers is not a
  // mode change worth following.
  bool csiPrivate_ = false;
  bool csiUsable_ = true;
  std::string csiParams_;

  bool alternateScreen_ = false;
  bool cursorKeys_ = false;      // DECCKM, mode 1
  bool keypad_ = false;          // DECKPAM, ESC =
  bool cursorHidden_ = false;    // mode 25 off
  bool bracketedPaste_ = false;  // mode 2004
  bool focusEvents_ = false;     // mode 1004
  unsigned mouseTracking_ = 0;   // 1000, 1002 or 1003 while on
  unsigned mouseEncoding_ = 0;   // 1005, 1006 or 1015 while on
};

}  // namespace pb::term
