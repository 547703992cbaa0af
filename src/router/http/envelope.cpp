// SPDX-License-Identifier: Apache-2.0
#include "router/http/envelope.hpp"

namespace pb::http {

namespace {
// Built by hand so the member order holds whatever kind of value the payload
// is: maps keep their sorted keys, records their field order.
std::string build(int code, std::string_view msg, const std::string_view* payloadText) {
  const std::string msgText = json::compact(json::Ordered(std::string(msg)));
  std::string out;
  out.reserve(32 + msgText.size() + (payloadText ? payloadText->size() : 0));
  out += "{\"code\":";
  out += std::to_string(code);
  if (payloadText) {
    out += ",\"data\":";
    out += *payloadText;
  }
  out += ",\"msg\":";
  out += msgText;
  out += '}';
  return out;
}

template <class J>
std::string withPayload(int code, std::string_view msg, const J& payload) {
  try {
    const std::string text = json::compact(payload);
    const std::string_view view = text;
    return build(code, msg, &view);
  } catch (const std::exception&) {
    return "";
  }
}

void send(ResponseWriter& w, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  // Known in full before the first byte goes out: a length, never chunks.
  w.header().set("Content-Length", std::to_string(body.size()));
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

void writeSerializedJSON(ResponseWriter& w, int code, std::string_view msg,
                         std::string_view payloadText) {
  send(w, build(code, msg, &payloadText));
}

}  // namespace pb::http
