// SPDX-License-Identifier: Apache-2.0
#pragma once
// The decisions of the reverse proxy, as plain functions so they can be
// tested without sockets: which headers are hop-by-hop, how Location and HTML
// are rewritten, how an answer's body is delimited, and when a connection to
// the upstream may serve another request or a failed request may go again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "router/http/headers.hpp"

namespace pb::http {

// Removes the fields a proxy must not pass on: the fixed hop-by-hop set plus
// every field named in Connection.
void removeHopByHop(Headers& headers);
// The protocol asked for in Upgrade when Connection names "upgrade", else "".
std::string upgradeRequested(const Headers& headers);
// "a" + ip → "a, ip"; none → ip.
void appendForwardedFor(Headers& headers, std::string_view clientIp);
// A root-relative Location ("/login") gets the prefix in front unless it
// already starts with it; absolute URLs stay as they are.
std::string prefixLocation(std::string_view location, std::string_view prefix);
bool isHtml(std::string_view contentType);
// Undoes Content-Encoding gzip, x-gzip or deflate ("" and identity pass);
// output beyond maxBytes is cut. Other encodings are an error.
Result<std::string> decodeContent(std::string body, std::string_view encoding, size_t maxBytes);

// How the body of an upstream answer ends, which decides how it is relayed:
// a length is passed on as it is, chunks are passed on as chunks, a body
// that ends with the connection goes to the client as it comes.
enum class BodyFraming { None, Length, Chunked, UntilClose };
// None for answers to HEAD and for 1xx, 204 and 304 whatever their fields
// say; chunked before a length.
BodyFraming answerFraming(bool headRequest, int status, std::optional<uint64_t> contentLength,
                          bool chunked);

// What is known of a connection to the upstream once an answer is relayed.
struct AnswerEnd {
  bool requestSent = false;  // the whole request, body included, went out
  int version = 11;          // of the answer: 10 or 11
  bool keepAlive = false;    // the answer did not ask to close
  bool upgraded = false;     // the connection switched protocols
  BodyFraming framing = BodyFraming::None;
  bool bodyComplete = false;  // the body was read to its end
  bool bytesBeyond = false;   // bytes after the answer's end had arrived
};
// Whether the connection may carry another request: an HTTP/1.1 answer that
// allows it, read exactly to its end, after a request sent whole. Bytes
// beyond the answer are no answer to anything the proxy asked: the
// connection goes rather than handing them to the next request.
bool upstreamReusable(const AnswerEnd& end);

bool idempotentMethod(std::string_view method);

// A request that got no answer from the upstream.
struct FailedAttempt {
  std::string_view method;
  bool reusedConnection = false;  // it went on a kept connection
  bool answerStarted = false;     // any byte of an answer arrived
  bool clientBodyRead = false;    // some of the client's body was used up
};
// Whether it may go once more on a new connection: a kept connection may
// have been closed by the upstream just as the request went out, which
// says nothing about the request. Only when nothing came back, nothing of
// the client's body is lost, and sending it twice does no harm.
bool retryAllowed(const FailedAttempt& attempt);

}  // namespace pb::http
