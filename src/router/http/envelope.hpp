// SPDX-License-Identifier: Apache-2.0
#pragma once
// The JSON answer of every API endpoint: {"code":N,"data":...,"msg":"..."},
// status 200 whatever the code, "data" only when a payload is given.

#include <string>
#include <string_view>

#include "common/json_wire.hpp"
#include "router/http/response.hpp"

namespace pb::http {

// The envelope text without a payload, or with one already serialised.
std::string envelopeText(int code, std::string_view msg);
std::string envelopeText(int code, std::string_view msg, const json::Ordered& payload);
std::string envelopeText(int code, std::string_view msg, const json::Map& payload);

// A never-filled list is passed as json::Ordered(nullptr) and written as null.
void writeJSON(ResponseWriter& w, int code, std::string_view msg);
void writeJSON(ResponseWriter& w, int code, std::string_view msg, const json::Ordered& payload);
void writeJSON(ResponseWriter& w, int code, std::string_view msg, const json::Map& payload);
// With a payload the caller serialised already (compact JSON).
void writeSerializedJSON(ResponseWriter& w, int code, std::string_view msg,
                         std::string_view payloadText);

}  // namespace pb::http
