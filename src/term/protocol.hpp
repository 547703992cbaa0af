// SPDX-License-Identifier: Apache-2.0
#pragma once
// The terminal's WebSocket messages, as the page and pb-term exchange them.
// Every message after the first starts with one ASCII type byte:
//   browser → server: '0' input, '1' resize {"columns":C,"rows":R},
//                     '2' pause output, '3' resume output;
//   server → browser: '0' output, '1' window title, '2' preferences (JSON),
//                     '3' the viewer's place in the session (JSON, see
//                     viewerStateMessage), '4' output shown once before, sent
//                     again to a browser that joins or fell behind.
// The first browser message is a bare JSON object
// {"AuthToken": "...", "columns": C, "rows": R} that starts the command, or
// joins the one already running for the same client.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pb::term {

struct WindowSize {
  uint16_t columns = 80;
  uint16_t rows = 24;
  bool operator==(const WindowSize&) const = default;
};

struct StartRequest {
  std::string authToken;
  WindowSize size;
};

enum class ClientKind { Input, Resize, Pause, Resume };

struct ClientMessage {
  ClientKind kind;
  std::string_view payload;  // the bytes after the type byte
};

// Sizes missing from the object keep their defaults; a size outside 1..65535
// or a value that is not a number is an error.
Result<StartRequest> parseStartRequest(std::string_view text);
Result<ClientMessage> parseClientMessage(std::string_view message);
Result<WindowSize> parseResize(std::string_view json);

std::string outputMessage(std::string_view bytes);
std::string titleMessage(std::string_view title);
std::string preferencesMessage();
std::string replayMessage(std::string_view bytes);

// Whether the viewer's input reaches the command ("writer") or not
// ("viewer"), the terminal's size, which a viewer's page takes over, and how
// many browsers watch the session.
struct ViewerState {
  bool writer = false;
  WindowSize size;
  size_t viewers = 0;
};
std::string viewerStateMessage(const ViewerState& state);

// The close code that tells the page how the command ended: 1000 after exit
// status 0, 1011 ("unexpected condition") after any other end.
uint16_t closeCodeForWaitStatus(int waitStatus);

}  // namespace pb::term
