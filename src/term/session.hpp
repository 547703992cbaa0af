// SPDX-License-Identifier: Apache-2.0
#pragma once
// One command on its PTY and the browsers that watch it. The session
// outlives its browsers: output keeps being read into a ring while nobody
// watches, so the command never waits for a viewer that is not there, and a
// browser that comes back is shown the ring and sees the command redraw.
// The first browser to join types; the others watch (see Viewer). A session
// left without browsers for the detach time is hung up.

#include <sys/types.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "term/child_reaper.hpp"
#include "term/options.hpp"
#include "term/output_ring.hpp"
#include "term/protocol.hpp"
#include "term/screen_modes.hpp"

namespace pb::term {

class Viewer;

struct TerminalContext {
  const Options& options;
  ChildReaper& reaper;
  std::vector<std::string> environment;  // the server's own, at start
  std::string title;
};

// What a session keeps of the output for browsers that join later.
inline constexpr size_t kRingBytes = 256 * 1024;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the command on a new PTY of SIZE; `user` becomes TTYD_USER.
  // onEnded runs once, when the command has ended and its output is out.
  static Result<std::shared_ptr<Session>> start(const boost::asio::any_io_executor& executor,
                                                TerminalContext& context,
                                                std::optional<std::string> user, WindowSize size,
                                                std::function<void()> onEnded);

  // Takes the browser in: the writer's size becomes the terminal's, and a
  // browser that joins a command that already wrote something gets the
  // terminal reset, the modes and the ring, and the command a size change
  // and back, so that a full-screen program draws its screen anew.
  void attach(const std::shared_ptr<Viewer>& viewer, WindowSize size);
  void detach(const Viewer& viewer);
  // Input and size changes count only from the writer. `done` runs once the
  // command has taken the input (or it cannot be taken any more).
  void input(const Viewer& from, std::string bytes, std::function<void()> done);
  void resize(const Viewer& from, WindowSize size);
  // Reset, the modes and the ring without the queries in it, for a browser
  // that has to be brought up to date from nothing.
  std::string replay() const;
  ViewerState stateOf(const Viewer& viewer) const;
  // False once hung up or ended: a browser that comes now needs a new one.
  bool joinable() const { return !hungUp_ && !ended_; }
  // The server is going away: the command is hung up now.
  void hangUp();

  Session(const boost::asio::any_io_executor& executor, TerminalContext& context, pid_t pid,
          int master, WindowSize size, std::function<void()> onEnded);

 private:
  void watchCommand();
  void readPty();
  void onOutput(std::string_view bytes);
  void writeNextInput();
  void onCommandExit(int waitStatus);
  void finishIfDone();
  void closePty();
  void setSize(WindowSize size);
  void redraw();
  void broadcastState();
  void startDetachTimer();

  TerminalContext& context_;
  boost::asio::posix::stream_descriptor pty_;
  boost::asio::steady_timer graceTimer_;
  boost::asio::steady_timer detachTimer_;
  boost::asio::steady_timer redrawTimer_;
  std::function<void()> onEnded_;
  pid_t pid_;
  WindowSize size_;

  OutputRing ring_{kRingBytes};
  ScreenModes modes_;
  // Oldest first; the writer, when there is one, is also among them.
  std::vector<std::shared_ptr<Viewer>> viewers_;
  const Viewer* writer_ = nullptr;

  struct PendingInput {
    std::string bytes;
    std::function<void()> done;
  };
  std::deque<PendingInput> input_;
  bool writingInput_ = false;

  std::array<char, 16384> ptyBuffer_{};
  int waitStatus_ = 0;
  bool readingPty_ = false;
  bool ptyEnded_ = false;
  bool exited_ = false;
  bool hungUp_ = false;
  bool ended_ = false;
};

}  // namespace pb::term
