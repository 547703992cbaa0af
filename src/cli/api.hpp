// SPDX-License-Identifier: Apache-2.0
#pragma once
// The router's answers as the client reads them: the JSON envelope
// (code, msg, data) of the API, the file answers of its downloads, and the
// refusals of its login layer.

#include <nlohmann/json.hpp>
#include <string>

#include "cli/exit_status.hpp"
#include "cli/http_client.hpp"

namespace pb::cli {

using Json = nlohmann::ordered_json;

// The `data` of a successful envelope (null when absent); the router's `msg`
// as a refusal otherwise.
Outcome<Json> envelopeData(const HttpReply& reply);

// The body of a download; an envelope in its place is the router's refusal.
Outcome<std::string> downloadBody(const HttpReply& reply);

// Joined: the request, then the reading of its answer.
Outcome<Json> callApi(const Outcome<HttpReply>& reply);

}  // namespace pb::cli
