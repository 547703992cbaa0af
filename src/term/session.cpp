// SPDX-License-Identifier: Apache-2.0
#include "term/session.hpp"

#include <signal.h>

#include <boost/asio/write.hpp>

#include "common/log.hpp"
#include "term/pty_process.hpp"
#include "term/replay_filter.hpp"
#include "term/spawn_plan.hpp"
#include "term/viewer.hpp"

namespace pb::term {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// How long a hung-up command may take to end before it is killed, and how
// long output may keep coming after the command itself has exited (from
// processes it left behind holding the terminal).
constexpr auto kGrace = std::chrono::seconds(3);
// How long a joining browser's redraw keeps the terminal one row smaller:
// long enough for a program to see a size of its own before the real one
// comes back, rather than two signals it could take for no change at all.
constexpr auto kRedrawBounce = std::chrono::milliseconds(50);
// Puts the joining browser's terminal back to its power-on state.
constexpr std::string_view kFullReset =
    "\x1b"
    "c";

}  // namespace

Result<std::shared_ptr<Session>> Session::start(const asio::any_io_executor& executor,
                                                TerminalContext& context,
                                                std::optional<std::string> user, WindowSize size,
                                                std::function<void()> onEnded) {
  auto plan = makeSpawnPlan(context.options.command, context.environment, user, size);
  if (!plan) return std::unexpected(plan.error());
  auto child = spawnOnPty(*plan);
  if (!child) return std::unexpected(child.error());
  auto session = std::make_shared<Session>(executor, context, child->pid, child->master.release(),
                                           size, std::move(onEnded));
  session->watchCommand();
  session->readPty();
  return session;
}

Session::Session(const asio::any_io_executor& executor, TerminalContext& context, pid_t pid,
                 int master, WindowSize size, std::function<void()> onEnded)
    : context_(context),
      pty_(executor, master),
      graceTimer_(executor),
      detachTimer_(executor),
      redrawTimer_(executor),
      onEnded_(std::move(onEnded)),
      pid_(pid),
      size_(size) {}

void Session::watchCommand() {
  context_.reaper.watch(pid_,
                        [self = shared_from_this()](int status) { self->onCommandExit(status); });
}

void Session::attach(const std::shared_ptr<Viewer>& viewer, WindowSize size) {
  detachTimer_.cancel();
  viewers_.push_back(viewer);
  viewer->joined(shared_from_this());
  if (writer_ == nullptr && context_.options.writable) {
    writer_ = viewer.get();
    setSize(size);
  }
  viewer->sendControl(titleMessage(context_.title));
  viewer->sendControl(preferencesMessage());
  const bool joinsOutput = !ring_.empty();
  if (joinsOutput) viewer->sendControl(replayMessage(replay()));
  broadcastState();
  if (joinsOutput) redraw();
}

void Session::detach(const Viewer& viewer) {
  std::erase_if(viewers_, [&viewer](const auto& v) { return v.get() == &viewer; });
  // The longest-watching viewer takes over the typing.
  if (writer_ == &viewer) writer_ = viewers_.empty() ? nullptr : viewers_.front().get();
  if (ended_ || hungUp_) return;
  if (viewers_.empty()) return startDetachTimer();
  broadcastState();
}

void Session::input(const Viewer& from, std::string bytes, std::function<void()> done) {
  if (&from != writer_ || ptyEnded_ || hungUp_) return done();
  input_.push_back({std::move(bytes), std::move(done)});
  writeNextInput();
}

void Session::writeNextInput() {
  if (writingInput_ || input_.empty()) return;
  if (ptyEnded_ || hungUp_) {
    // Nobody reads it any more: the writers may go on.
    auto waiting = std::move(input_);
    input_.clear();
    for (auto& pending : waiting) pending.done();
    return;
  }
  writingInput_ = true;
  asio::async_write(pty_, asio::buffer(input_.front().bytes),
                    [self = shared_from_this()](error_code, size_t) {
                      self->writingInput_ = false;
                      auto done = std::move(self->input_.front().done);
                      self->input_.pop_front();
                      done();
                      self->writeNextInput();
                    });
}

void Session::resize(const Viewer& from, WindowSize size) {
  if (&from != writer_ || size == size_) return;
  setSize(size);
  broadcastState();
}

std::string Session::replay() const {
  return std::string(kFullReset) + modes_.restore() + withoutQueries(ring_.replay());
}

ViewerState Session::stateOf(const Viewer& viewer) const {
  return {&viewer == writer_, size_, viewers_.size()};
}

void Session::setSize(WindowSize size) {
  size_ = size;
  if (ptyEnded_) return;
  if (auto s = setWindowSize(pty_.native_handle(), size); !s)
    PB_LOG("pb-term: {}", s.error().message());
}

void Session::redraw() {
  if (ptyEnded_) return;
  WindowSize other = size_;
  other.rows = size_.rows > 1 ? size_.rows - 1 : size_.rows + 1;
  (void)setWindowSize(pty_.native_handle(), other);
  redrawTimer_.expires_after(kRedrawBounce);
  redrawTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->ptyEnded_) return;
    (void)setWindowSize(self->pty_.native_handle(), self->size_);
  });
}

void Session::broadcastState() {
  const auto viewers = viewers_;
  for (const auto& viewer : viewers) viewer->sendControl(viewerStateMessage(stateOf(*viewer)));
}

void Session::readPty() {
  if (readingPty_ || ptyEnded_) return;
  readingPty_ = true;
  pty_.async_read_some(asio::buffer(ptyBuffer_),
                       [self = shared_from_this()](error_code ec, size_t n) {
                         self->readingPty_ = false;
                         if (ec) {
                           // EIO: every process holding the terminal has closed it; or the
                           // terminal was closed here.
                           self->ptyEnded_ = true;
                           return self->finishIfDone();
                         }
                         self->onOutput(std::string_view(self->ptyBuffer_.data(), n));
                         self->readPty();
                       });
}

void Session::onOutput(std::string_view bytes) {
  modes_.scan(bytes);
  ring_.append(bytes);
  const auto viewers = viewers_;
  for (const auto& viewer : viewers) viewer->sendOutput(bytes);
}

void Session::onCommandExit(int waitStatus) {
  exited_ = true;
  waitStatus_ = waitStatus;
  graceTimer_.cancel();
  if (ptyEnded_ || hungUp_) return finishIfDone();
  // Output still in the terminal is read to the end; processes the command
  // left behind holding the terminal get a hang-up and a short while.
  signalGroup(pid_, SIGHUP);
  graceTimer_.expires_after(kGrace);
  graceTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->ptyEnded_) return;
    self->closePty();
    self->finishIfDone();
  });
}

void Session::closePty() {
  error_code ignored;
  pty_.close(ignored);
  // A read under way ends with an error and marks the end itself.
  if (!readingPty_) ptyEnded_ = true;
}

void Session::finishIfDone() {
  if (ended_ || !exited_ || !ptyEnded_ || readingPty_) return;
  ended_ = true;
  graceTimer_.cancel();
  detachTimer_.cancel();
  redrawTimer_.cancel();
  closePty();
  writeNextInput();
  const uint16_t code = closeCodeForWaitStatus(waitStatus_);
  const auto viewers = viewers_;
  for (const auto& viewer : viewers) viewer->end(code);
  if (onEnded_) std::exchange(onEnded_, nullptr)();
}

void Session::startDetachTimer() {
  const auto timeout = context_.options.detachTimeout;
  if (timeout <= decltype(timeout)::zero()) return hangUp();
  detachTimer_.expires_after(timeout);
  detachTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || !self->viewers_.empty()) return;
    self->hangUp();
  });
}

void Session::hangUp() {
  if (hungUp_ || ended_) return;
  hungUp_ = true;
  detachTimer_.cancel();
  writeNextInput();
  // Closing the terminal's master side hangs up its session already; the
  // explicit signal covers a command that took the terminal away from its
  // foreground group, and the kill one that ignores hang-ups.
  closePty();
  if (exited_) return finishIfDone();
  signalGroup(pid_, SIGHUP);
  graceTimer_.expires_after(kGrace);
  graceTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->exited_) return;
    signalGroup(self->pid_, SIGKILL);
  });
}

}  // namespace pb::term
