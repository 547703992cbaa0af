#include "router/http/envelope.hpp"

namespace pb::http {

namespace {
// Built by hand so the member order holds whatever kind of value the payload
// is: maps keep their sorted keys, records their field order.
std::string build(int code, std::string_view msg, const std::string* payloadText) {
  std::string out = "{\"code\":" + std::to_string(code);
  if (payloadText) out += ",\"data\":" + *payloadText;
  out += ",\"msg\":" + json::compact(json::Ordered(std::string(msg))) + "}";
  return out;
}

template <class J>
std::string withPayload(int code, std::string_view msg, const J& payload) {
  try {
    const std::string text = json::compact(payload);
    return build(code, msg, &text);
  } catch (const std::exception&) {
    return "";
  }
}

void send(ResponseWriter& w, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  (void)w.write(body);
}
}  // namespace

std::string envelopeText(int code, std::string_view msg) { return build(code, msg, nullptr); }
std::string envelopeText(int code, std::string_view msg, const json::Ordered& payload) {
  return withPayload(code, msg, payload);
}
std::string envelopeText(int code, std::string_view msg, const json::Map& payload) {
  return withPayload(code, msg, payload);
}

void writeJSON(ResponseWriter& w, int code, std::string_view msg) {
  send(w, envelopeText(code, msg));
}
void writeJSON(ResponseWriter& w, int code, std::string_view msg, const json::Ordered& payload) {
  send(w, envelopeText(code, msg, payload));
}
void writeJSON(ResponseWriter& w, int code, std::string_view msg, const json::Map& payload) {
  send(w, envelopeText(code, msg, payload));
}

}  // namespace pb::http
