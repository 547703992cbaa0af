// SPDX-License-Identifier: Apache-2.0
#include "router/http/proxy_rules.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace pb::http {

void removeHopByHop(Headers& headers) {
  static constexpr std::array<std::string_view, 9> kAlways = {"connection",
                                                              "proxy-connection",
                                                              "keep-alive",
                                                              "proxy-authenticate",
                                                              "proxy-authorization",
                                                              "te",
                                                              "trailer",
                                                              "transfer-encoding",
                                                              "upgrade"};
  // Collected before anything is removed, because the removal takes Connection itself away. With
  // "Connection: close, X-Trace", an X-Trace field goes too.
  const auto named = headerTokens(headers, "Connection");
  headers.removeIf([&](std::string_view name) {
    const auto is = [name](std::string_view hop) { return text::equalsIgnoreCase(name, hop); };
    return std::ranges::any_of(kAlways, is) || std::ranges::any_of(named, is);
  });
}

// Has to be asked before removeHopByHop, which drops both fields read here.
std::string upgradeRequested(const Headers& headers) {
  for (const auto& token : headerTokens(headers, "Connection")) {
    if (token == "upgrade") return headers.get("Upgrade");
  }
  return "";
}

void appendForwardedFor(Headers& headers, std::string_view clientIp) {
  if (clientIp.empty()) return;
  std::string value;
  // Repeated fields are folded into one in the order received: "a" and "b" with client c become
  // "a, b, c", and set then replaces them all.
  for (const auto& prior : headers.values("X-Forwarded-For")) {
    if (!value.empty()) value += ", ";
    value += prior;
  }
  if (!value.empty()) value += ", ";
  value += clientIp;
  headers.set("X-Forwarded-For", value);
}

std::string prefixLocation(std::string_view location, std::string_view prefix) {
  if (location.starts_with('/') && !location.starts_with(prefix)) {
    return std::string(prefix) + std::string(location);
  }
  return std::string(location);
}

bool isHtml(std::string_view contentType) {
  return text::lowerAscii(contentType).find("text/html") != std::string::npos;
}

Result<std::string> decodeContent(std::string body, std::string_view encoding, size_t maxBytes) {
  const std::string enc = text::lowerAscii(encoding);
  if (enc.empty() || enc == "identity") {
    if (body.size() > maxBytes) body.resize(maxBytes);
    return body;
  }
  // 15+32 lets zlib recognise a gzip or a zlib header; a bare deflate stream
  // (as some servers send for "deflate") needs the raw mode.
  std::vector<int> windows;
  if (enc == "gzip" || enc == "x-gzip") {
    windows = {15 + 32};
  } else if (enc == "deflate") {
    windows = {15 + 32, -15};
  } else {
    return failf("unsupported content encoding {}", encoding);
  }
  // Each try starts with a fresh stream and an empty output over the same untouched body, so
  // nothing from a failed first mode leaks into the second.
  for (const int window : windows) {
    z_stream z{};
    if (inflateInit2(&z, window) != Z_OK) return fail("inflate: init failed");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    int rc = Z_OK;
    char chunk[65536];
    // The limit is checked between chunks, which bounds memory when a small body expands
    // enormously. The output can pass maxBytes by less than one chunk and is cut below.
    while (rc == Z_OK && out.size() < maxBytes) {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(chunk, sizeof chunk - z.avail_out);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // cut-off input: keep what we have
    }
    inflateEnd(&z);
    // Z_OK means the loop stopped at the size limit, and Z_BUF_ERROR that the input ran out early,
    // as it does at once for an empty body. Any other code moves on to the next mode, if there is
    // one.
    if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) {
      if (out.size() > maxBytes) out.resize(maxBytes);
      return out;
    }
  }
  return failf("decode {} body: corrupt data", enc);
}

BodyFraming answerFraming(bool headRequest, int status, std::optional<uint64_t> contentLength,
                          bool chunked) {
  // These answers carry no body even if a Content-Length is present, as HEAD answers often have;
  // waiting for those bytes would stall the relay.
  if (headRequest || status < 200 || status == 204 || status == 304) return BodyFraming::None;
  if (chunked) return BodyFraming::Chunked;
  if (contentLength) return BodyFraming::Length;
  return BodyFraming::UntilClose;
}

bool upstreamReusable(const AnswerEnd& end) {
  // Unread body bytes would be taken for the start of the next answer, and a body framed by the
  // close leaves no connection to reuse. A 1.0 answer rules reuse out even with keepAlive set.
  return end.requestSent && end.version >= 11 && end.keepAlive && !end.upgraded &&
         end.framing != BodyFraming::UntilClose && end.bodyComplete && !end.bytesBeyond;
}

// The comparison is case-sensitive, and a method not listed, such as POST or PATCH, counts as
// unsafe to repeat.
bool idempotentMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

bool retryAllowed(const FailedAttempt& attempt) {
  // A GET that met a closed kept connection may go again. A PUT may not once part of its body was
  // read, since those bytes cannot be read from the client twice. A failure on a new connection is
  // final, which also keeps retries from repeating.
  return attempt.reusedConnection && !attempt.answerStarted && !attempt.clientBodyRead &&
         idempotentMethod(attempt.method);
}

}  // namespace pb::http
