#include "term/terminal_session.hpp"

#include <signal.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/log.hpp"
#include "term/protocol.hpp"
#include "term/pty_process.hpp"
#include "term/spawn_plan.hpp"

namespace pb::term {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// How long a hung-up command may take to end before it is killed, and how
// long output may keep coming after the command itself has exited (from
// processes it left behind holding the terminal).
constexpr auto kGrace = std::chrono::seconds(3);
// A client that answers no ping for this long is dropped; pings go out at
// half of it.
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr size_t kMaxMessage = 1 << 20;

}  // namespace

TerminalSession::TerminalSession(beast::tcp_stream stream, TerminalContext& context,
                                 std::optional<std::string> user,
                                 std::function<void()> onClientGone)
    : ws_(std::move(stream)),
      pty_(ws_.get_executor()),
      graceTimer_(ws_.get_executor()),
      context_(context),
      user_(std::move(user)),
      onClientGone_(std::move(onClientGone)) {}

void TerminalSession::start(Request request) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = kIdleLimit;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::sec_websocket_protocol, "tty");
  }));
  ws_.read_message_max(kMaxMessage);
  ws_.binary(true);
  // Kept until the handshake is done: the answer is built from it.
  request_ = std::move(request);
  ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->clientGone();
    self->readMessage();
  });
}

void TerminalSession::stop() {
  if (gone_) return;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  clientGone();
}

void TerminalSession::readMessage() {
  ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->clientGone();
    const std::string message = beast::buffers_to_string(self->incoming_.data());
    self->incoming_.consume(self->incoming_.size());
    self->onMessage(message);
  });
}

void TerminalSession::onMessage(const std::string& message) {
  if (!started_) return startCommand(message);
  auto parsed = parseClientMessage(message);
  if (!parsed) {
    PB_LOG("pb-term: ignored message: {}", parsed.error().message());
    return readMessage();
  }
  switch (parsed->kind) {
    case ClientKind::Input:
      if (context_.options.writable && !ptyEnded_ && !parsed->payload.empty()) {
        return writeInput(std::string(parsed->payload));
      }
      break;
    case ClientKind::Resize:
      if (auto size = parseResize(parsed->payload); !size) {
        PB_LOG("pb-term: {}", size.error().message());
      } else if (!ptyEnded_) {
        if (auto s = setWindowSize(pty_.native_handle(), *size); !s)
          PB_LOG("pb-term: {}", s.error().message());
      }
      break;
    case ClientKind::Pause:
      paused_ = true;
      break;
    case ClientKind::Resume:
      paused_ = false;
      readPty();
      break;
  }
  readMessage();
}

void TerminalSession::startCommand(const std::string& message) {
  started_ = true;
  auto request = parseStartRequest(message);
  if (!request) {
    PB_LOG("pb-term: {}", request.error().message());
    return closeWith(static_cast<uint16_t>(websocket::close_code::policy_error));
  }
  auto plan = makeSpawnPlan(context_.options.command, context_.environment, user_, request->size);
  auto child = plan ? spawnOnPty(*plan) : std::unexpected(plan.error());
  if (!child) {
    const std::string text = "start command: " + child.error().message();
    PB_LOG("pb-term: {}", text);
    send(outputMessage(text + "\r\n"));
    exited_ = ptyEnded_ = true;
    waitStatus_ = 127 << 8;
    return finishIfDone();
  }
  pid_ = child->pid;
  pty_.assign(child->master.release());
  context_.reaper.watch(pid_,
                        [self = shared_from_this()](int status) { self->onCommandExit(status); });
  send(titleMessage(context_.title));
  send(preferencesMessage());
  readMessage();
}

void TerminalSession::writeInput(std::string bytes) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  // The next message is read only once the command has taken this input, so
  // a command that stops reading also stops the browser's typing.
  asio::async_write(pty_, asio::buffer(*data),
                    [self = shared_from_this(), data](beast::error_code, size_t) {
                      if (!self->gone_) self->readMessage();
                    });
}

void TerminalSession::send(std::string message) {
  outgoing_.push_back(std::move(message));
  writeNext();
}

void TerminalSession::writeNext() {
  if (writing_ || gone_ || closing_) return;
  if (outgoing_.empty()) {
    readPty();
    return finishIfDone();
  }
  writing_ = true;
  ws_.async_write(asio::buffer(outgoing_.front()),
                  [self = shared_from_this()](beast::error_code ec, size_t) {
                    self->writing_ = false;
                    self->outgoing_.pop_front();
                    if (ec) return self->clientGone();
                    self->writeNext();
                  });
}

void TerminalSession::readPty() {
  if (readingPty_ || writing_ || paused_ || ptyEnded_ || gone_ || closing_ || !pty_.is_open())
    return;
  readingPty_ = true;
  pty_.async_read_some(asio::buffer(ptyBuffer_),
                       [self = shared_from_this()](beast::error_code ec, size_t n) {
                         self->readingPty_ = false;
                         if (self->gone_) return;
                         if (ec) {
                           // EIO: every process holding the terminal has closed it.
                           self->ptyEnded_ = true;
                           return self->finishIfDone();
                         }
                         self->send(outputMessage(std::string_view(self->ptyBuffer_.data(), n)));
                       });
}

void TerminalSession::onCommandExit(int waitStatus) {
  exited_ = true;
  waitStatus_ = waitStatus;
  graceTimer_.cancel();
  if (gone_ || ptyEnded_) return finishIfDone();
  // Output still in the terminal is read to the end; processes the command
  // left behind holding the terminal get a hang-up and a short while.
  signalGroup(pid_, SIGHUP);
  graceTimer_.expires_after(kGrace);
  graceTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->ptyEnded_) return;
    self->ptyEnded_ = true;
    beast::error_code ignored;
    self->pty_.cancel(ignored);
    self->finishIfDone();
  });
}

void TerminalSession::finishIfDone() {
  if (!exited_ || !ptyEnded_ || writing_ || !outgoing_.empty() || readingPty_) return;
  graceTimer_.cancel();
  closeWith(closeCodeForWaitStatus(waitStatus_));
}

void TerminalSession::closeWith(uint16_t code) {
  if (closing_ || gone_) return;
  closing_ = true;
  ws_.async_close(websocket::close_reason(code), [self = shared_from_this()](beast::error_code) {
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
    self->clientGone();
  });
}

void TerminalSession::clientGone() {
  if (gone_) return;
  gone_ = true;
  if (onClientGone_) std::exchange(onClientGone_, nullptr)();
  beast::error_code ignored;
  if (pty_.is_open()) pty_.close(ignored);
  if (exited_ || pid_ <= 0) return;
  // Closing the terminal's master side hangs up its session already; the
  // explicit signal covers a command that took the terminal away from its
  // foreground group, and the kill one that ignores hang-ups.
  signalGroup(pid_, SIGHUP);
  graceTimer_.expires_after(kGrace);
  graceTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->exited_) return;
    signalGroup(self->pid_, SIGKILL);
  });
}

}  // namespace pb::term
