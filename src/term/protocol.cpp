// SPDX-License-Identifier: Apache-2.0
#include "term/protocol.hpp"

#include <sys/wait.h>

#include <nlohmann/json.hpp>

namespace pb::term {

namespace {

using nlohmann::json;

Result<json> parseObject(std::string_view text) {
  // The false turns the parser's exceptions off: malformed text yields a discarded value, which
  // becomes an ordinary error.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("not a JSON object");
  return value;
}

// A missing key leaves out untouched, so the default from WindowSize stands. 80 is taken; 80.0,
// "80" and null are refused. The range is checked on the wide value, since the cast would turn
// 65536 into 0.
Status readDimension(const json& object, const char* key, uint16_t& out) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_number_integer() && !it->is_number_unsigned())
    return failf("{}: not an integer", key);
  const auto value = it->get<long long>();
  if (value < 1 || value > 65535) return failf("{}: {} is out of range", key, value);
  out = static_cast<uint16_t>(value);
  return {};
}

Result<WindowSize> readSize(const json& object) {
  WindowSize size;
  if (auto s = readDimension(object, "columns", size.columns); !s)
    return std::unexpected(s.error());
  if (auto s = readDimension(object, "rows", size.rows); !s) return std::unexpected(s.error());
  return size;
}

std::string typed(char type, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 1);
  out += type;
  out += body;
  return out;
}

}  // namespace

Result<StartRequest> parseStartRequest(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return std::unexpected(object.error().wrap("start message"));
  StartRequest request;
  if (const auto it = object->find("AuthToken"); it != object->end() && it->is_string()) {
    request.authToken = it->get<std::string>();
  }
  auto size = readSize(*object);
  if (!size) return std::unexpected(size.error().wrap("start message"));
  request.size = *size;
  return request;
}

// The payload is a view into message, whose bytes must outlive the result. A lone "2" gives Pause
// with an empty payload.
Result<ClientMessage> parseClientMessage(std::string_view message) {
  if (message.empty()) return fail("empty message");
  const std::string_view payload = message.substr(1);
  switch (message[0]) {
    case '0':
      return ClientMessage{ClientKind::Input, payload};
    case '1':
      return ClientMessage{ClientKind::Resize, payload};
    case '2':
      return ClientMessage{ClientKind::Pause, payload};
    case '3':
      return ClientMessage{ClientKind::Resume, payload};
    default:
      return failf("unknown message type {:#04x}", static_cast<unsigned char>(message[0]));
  }
}

Result<WindowSize> parseResize(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return std::unexpected(object.error().wrap("resize"));
  return wrapError(readSize(*object), "resize");
}

std::string outputMessage(std::string_view bytes) { return typed('0', bytes); }
std::string titleMessage(std::string_view title) { return typed('1', title); }
std::string preferencesMessage() { return typed('2', "{}"); }
std::string replayMessage(std::string_view bytes) { return typed('4', bytes); }

std::string viewerStateMessage(const ViewerState& state) {
  json body = {{"role", state.writer ? "writer" : "viewer"},
               {"columns", state.size.columns},
               {"rows", state.size.rows},
               {"viewers", state.viewers}};
  return typed('3', body.dump());
}

// Exit status 3 gives 1011, and so does death by a signal, where WIFEXITED is false.
uint16_t closeCodeForWaitStatus(int waitStatus) {
  return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0 ? 1000 : 1011;
}

}  // namespace pb::term
