// SPDX-License-Identifier: Apache-2.0
#include "term/viewer.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/log.hpp"
#include "term/session.hpp"

namespace pb::term {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// A client that answers no ping for this long is dropped; pings go out at
// half of it.
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr size_t kMaxMessage = 1 << 20;
// Output queued for one viewer beyond this is dropped: the viewer is behind
// and is brought up to date from the ring once it takes output again. It
// bounds what a paused or slow browser costs, and lies well above the ring,
// so a browser that keeps up never loses a byte.
constexpr size_t kMaxQueuedOutput = 1 << 20;

}  // namespace

Viewer::Viewer(beast::tcp_stream stream, Join join, std::function<void()> onGone)
    : ws_(std::move(stream)), join_(std::move(join)), onGone_(std::move(onGone)) {}

void Viewer::start(Request request) {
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
    if (ec) return self->gone();
    self->readMessage();
  });
}

void Viewer::joined(std::shared_ptr<Session> session) {
  session_ = std::move(session);
  readMessage();
}

void Viewer::failed(const std::string& text) {
  queue(outputMessage(text + "\r\n"), false);
  end(static_cast<uint16_t>(websocket::close_code::internal_error));
}

void Viewer::sendControl(std::string message) { queue(std::move(message), false); }

void Viewer::sendOutput(std::string_view bytes) {
  if (behind_ || gone_ || closing_) return;
  queue(outputMessage(bytes), true);
}

void Viewer::end(uint16_t closeCode) {
  endCode_ = closeCode;
  writeNext();
}

void Viewer::stop() {
  if (gone_) return;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  gone();
}

void Viewer::readMessage() {
  if (gone_) return;
  ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->gone();
    const std::string message = beast::buffers_to_string(self->incoming_.data());
    self->incoming_.consume(self->incoming_.size());
    self->onMessage(message);
  });
}

void Viewer::onMessage(const std::string& message) {
  if (!started_) {
    started_ = true;
    auto request = parseStartRequest(message);
    if (!request) {
      PB_LOG("pb-term: {}", request.error().message());
      return closeWith(static_cast<uint16_t>(websocket::close_code::policy_error));
    }
    // Reading goes on once the viewer has joined a session.
    return join_(shared_from_this(), request->size);
  }
  if (!session_) return;  // gone meanwhile
  auto parsed = parseClientMessage(message);
  if (!parsed) {
    PB_LOG("pb-term: ignored message: {}", parsed.error().message());
    return readMessage();
  }
  switch (parsed->kind) {
    case ClientKind::Input:
      if (!parsed->payload.empty()) {
        // The next message is read only once the command has taken this
        // input, so a command that stops reading also stops the typing.
        return session_->input(*this, std::string(parsed->payload),
                               [self = shared_from_this()] { self->readMessage(); });
      }
      break;
    case ClientKind::Resize:
      if (auto size = parseResize(parsed->payload); !size) {
        PB_LOG("pb-term: {}", size.error().message());
      } else {
        session_->resize(*this, *size);
      }
      break;
    case ClientKind::Pause:
      paused_ = true;
      break;
    case ClientKind::Resume:
      paused_ = false;
      writeNext();
      break;
  }
  readMessage();
}

void Viewer::queue(std::string message, bool output) {
  if (gone_ || closing_) return;
  if (output) {
    if (queuedOutputBytes_ + message.size() > kMaxQueuedOutput) {
      // What has not started going out is dropped; the write under way, if
      // any, finishes.
      behind_ = true;
      const size_t keep = writing_ ? 1 : 0;
      for (auto it = outgoing_.begin() + static_cast<std::ptrdiff_t>(keep);
           it != outgoing_.end();) {
        if (it->output) {
          queuedOutputBytes_ -= it->message.size();
          it = outgoing_.erase(it);
        } else {
          ++it;
        }
      }
      return;
    }
    queuedOutputBytes_ += message.size();
  }
  outgoing_.push_back({std::move(message), output});
  writeNext();
}

void Viewer::writeNext() {
  if (writing_ || paused_ || gone_ || closing_) return;
  if (outgoing_.empty()) {
    if (behind_) return catchUp();
    if (endCode_) closeWith(*endCode_);
    return;
  }
  writing_ = true;
  ws_.async_write(asio::buffer(outgoing_.front().message),
                  [self = shared_from_this()](beast::error_code ec, size_t) {
                    self->writing_ = false;
                    if (self->outgoing_.front().output)
                      self->queuedOutputBytes_ -= self->outgoing_.front().message.size();
                    self->outgoing_.pop_front();
                    if (ec) return self->gone();
                    self->writeNext();
                  });
}

void Viewer::catchUp() {
  behind_ = false;
  if (!session_) return;
  queue(replayMessage(session_->replay()), true);
  queue(viewerStateMessage(session_->stateOf(*this)), false);
}

void Viewer::closeWith(uint16_t code) {
  if (closing_ || gone_) return;
  closing_ = true;
  ws_.async_close(websocket::close_reason(code), [self = shared_from_this()](beast::error_code) {
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
    self->gone();
  });
}

void Viewer::gone() {
  if (gone_) return;
  gone_ = true;
  if (onGone_) std::exchange(onGone_, nullptr)();
  if (auto session = std::move(session_)) session->detach(*this);
}

}  // namespace pb::term
