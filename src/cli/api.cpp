// SPDX-License-Identifier: Apache-2.0
#include "cli/api.hpp"

#include <fmt/format.h>

namespace pb::cli {

namespace {

// Refusals that come before any handler: the login layer and the method guards.
std::optional<Failure> statusRefusal(const HttpReply& reply) {
  if (reply.status == 401) {
    return Failure{ExitStatus::Refused, "unauthorized: the router refused this user and password"};
  }
  if (reply.status == 200) return std::nullopt;
  std::string text = reply.body.substr(0, 200);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (const auto doc = Json::parse(reply.body, nullptr, false);
      doc.is_object() && doc.contains("msg") && doc["msg"].is_string()) {
    text = doc["msg"].get<std::string>();
  }
  return Failure{ExitStatus::Refused,
                 fmt::format("HTTP {}{}", reply.status, text.empty() ? "" : ": " + text)};
}

bool isJson(const HttpReply& reply) { return reply.contentType.starts_with("application/json"); }

}  // namespace

Outcome<Json> envelopeData(const HttpReply& reply) {
  if (auto refusal = statusRefusal(reply)) return std::unexpected(*refusal);
  const Json doc = Json::parse(reply.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("code") || !doc["code"].is_number_integer()) {
    return refused("the router's answer is not an API envelope: " + reply.body.substr(0, 200));
  }
  if (doc["code"].get<long long>() != 0) {
    return refused(doc.contains("msg") && doc["msg"].is_string() ? doc["msg"].get<std::string>()
                                                                 : "request refused");
  }
  return doc.contains("data") ? doc["data"] : Json(nullptr);
}

Outcome<std::string> downloadBody(const HttpReply& reply) {
  if (auto refusal = statusRefusal(reply)) return std::unexpected(*refusal);
  if (isJson(reply)) {
    const Json doc = Json::parse(reply.body, nullptr, false);
    // The JSON report is itself an envelope: a successful one is the file.
    if (doc.is_object() && doc.value("code", 0) != 0) {
      return refused(doc.value("msg", std::string("request refused")));
    }
  }
  return reply.body;
}

Outcome<Json> callApi(const Outcome<HttpReply>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return envelopeData(*reply);
}

}  // namespace pb::cli
