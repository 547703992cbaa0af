// SPDX-License-Identifier: Apache-2.0
#include "term/screen_modes.hpp"

#include <fmt/format.h>

#include <charconv>

namespace pb::term {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
constexpr size_t kMaxParams = 32;

// Modes of which one at a time is in force: switching one on replaces the
// other, switching off one that is not in force changes nothing.
void setOneOf(unsigned& inForce, unsigned mode, bool on) {
  if (on) {
    inForce = mode;
  } else if (inForce == mode) {
    inForce = 0;
  }
}

}  // namespace

void ScreenModes::reset() { *this = ScreenModes(); }

void ScreenModes::scan(std::string_view bytes) {
  for (const char c : bytes) {
    switch (state_) {
      case State::Ground:
        if (c == kEsc) state_ = State::Escape;
        break;
      case State::Escape:
        state_ = State::Ground;
        if (c == '[') {
          state_ = State::Csi;
          csiPrivate_ = false;
          csiUsable_ = true;
          csiParams_.clear();
        } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
          // OSC, DCS, APC, PM, SOS: a string up to BEL or ESC \, whose
          // bytes are not sequences of their own.
          state_ = State::String;
        } else if (c == '=') {
          keypad_ = true;
        } else if (c == '>') {
          keypad_ = false;
        } else if (c == 'c') {
          reset();
        } else if (c == kEsc) {
          state_ = State::Escape;
        }
        break;
      case State::Csi:
        if (c >= 0x40 && c <= 0x7e) {
          state_ = State::Ground;
          endCsi(c);
        } else if (c == '?' && csiParams_.empty() && !csiPrivate_) {
          csiPrivate_ = true;
        } else if ((c >= '0' && c <= '9') || c == ';') {
          if (csiParams_.size() < kMaxParams) {
            csiParams_ += c;
          } else {
            csiUsable_ = false;
          }
        } else if (c == kEsc) {
          state_ = State::Escape;  // a broken sequence; the escape starts anew
        } else {
          csiUsable_ = false;  // intermediates and the like: not a mode change
        }
        break;
      case State::String:
        if (c == kBel) {
          state_ = State::Ground;
        } else if (c == kEsc) {
          state_ = State::StringEscape;
        }
        break;
      case State::StringEscape:
        // ESC \ ends the string; any other ESC x ends it too, and x is read
        // as the start of what follows.
        state_ = State::Ground;
        if (c != '\\') {
          state_ = State::Escape;
          scan(std::string_view(&c, 1));
        }
        break;
    }
  }
}

void ScreenModes::endCsi(char final) {
  if (!csiPrivate_ || !csiUsable_ || (final != 'h' && final != 'l')) return;
  const bool on = final == 'h';
  std::string_view params = csiParams_;
  while (!params.empty()) {
    const size_t semicolon = params.find(';');
    const std::string_view number = params.substr(0, semicolon);
    unsigned mode = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), mode);
    if (ec == std::errc() && end == number.data() + number.size()) privateMode(mode, on);
    if (semicolon == std::string_view::npos) break;
    params.remove_prefix(semicolon + 1);
  }
}

void ScreenModes::privateMode(unsigned mode, bool on) {
  switch (mode) {
    case 1:
      cursorKeys_ = on;
      break;
    case 25:
      cursorHidden_ = !on;
      break;
    case 47:
    case 1047:
    case 1049:
      alternateScreen_ = on;
      break;
    case 1000:
    case 1002:
    case 1003:
      setOneOf(mouseTracking_, mode, on);
      break;
    case 1005:
    case 1006:
    case 1015:
      setOneOf(mouseEncoding_, mode, on);
      break;
    case 1004:
      focusEvents_ = on;
      break;
    case 2004:
      bracketedPaste_ = on;
      break;
    default:
      break;
  }
}

std::string ScreenModes::restore() const {
  std::string out;
  // The alternate screen first: the replay that follows draws on it.
  if (alternateScreen_) out += "\x1b[?1049h";
  if (cursorKeys_) out += "\x1b[?1h";
  if (keypad_) out += "\x1b=";
  if (cursorHidden_) out += "\x1b[?25l";
  if (bracketedPaste_) out += "\x1b[?2004h";
  if (focusEvents_) out += "\x1b[?1004h";
  if (mouseTracking_ != 0) out += fmt::format("\x1b[?{}h", mouseTracking_);
  if (mouseEncoding_ != 0) out += fmt::format("\x1b[?{}h", mouseEncoding_);
  return out;
}

}  // namespace pb::term
