// SPDX-License-Identifier: Apache-2.0
#include "router/http/response.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/html_template.hpp"
#include "router/http/client_stream.hpp"

namespace pb::http {

// Provides the fallback body relay, a writer that records answers in memory, and helpers for
// common short answers. The helpers work through the ResponseWriter interface and keep one order:
// headers first, then the status, then the body, since header changes after the status are not
// sent. The recorder follows the same rule by copying its headers when the status is written.
// writeFrom passes its bytes to the virtual write(), so a writer that does not override it still
// relays bodies.
Status ResponseWriter::writeFrom(int from, uint64_t bytes) {
  // At most 64 KiB is held at a time. With zero bytes to relay the buffer is empty, the loop is
  // skipped and the call succeeds.
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(bytes, 65536)));
  while (bytes > 0) {
    // Each read is capped at what is still owed, so data following the body stays in the socket.
    const ssize_t got =
        ::read(from, buffer.data(), static_cast<size_t>(std::min<uint64_t>(bytes, buffer.size())));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(sysError("read", errno));
    if (got == 0) return fail("the sender ended early");
    // A failed write ends the relay with this chunk already taken from the source, so it cannot
    // simply be resumed.
    if (auto s = write(std::string_view(buffer.data(), static_cast<size_t>(got))); !s) return s;
    bytes -= static_cast<uint64_t>(got);
  }
  return {};
}

std::unique_ptr<ClientStream> ResponseWriter::takeOver() { return nullptr; }

void RecordingResponseWriter::writeHeader(int code) {
  if (wroteHeader) return;
  wroteHeader = true;
  status = code;
  // Later changes to headers leave this copy alone, so a test can tell what would have been sent.
  sentHeaders = headers;
}

Status RecordingResponseWriter::write(std::string_view bytes) {
  if (!wroteHeader) writeHeader(200);
  body.append(bytes);
  return {};
}

bool RecordingResponseWriter::handOff() {
  // Once the status is written the request can no longer be served again from the start, so the
  // hand-off is refused.
  if (!onLoop || wroteHeader) return false;
  handedOff = true;
  return true;
}

void writeTextError(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.header();
  // A length set earlier for another body would not match this text.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.write(body);
}

void writeNotFound(ResponseWriter& w) { writeTextError(w, 404, "404 page not found"); }

void writeMethodNotAllowed(ResponseWriter& w) { w.writeHeader(405); }

void writeRedirect(const Request& r, ResponseWriter& w, std::string_view location, int status) {
  w.header().set("Location", location);
  // HEAD gets the same Content-Type as GET but no body; other methods get neither.
  const bool withBody = r.method() == "GET" || r.method() == "HEAD";
  if (withBody) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  // The location is escaped because it lands inside a quoted attribute; the Location header above
  // carries it unchanged.
  if (withBody && r.method() == "GET") {
    (void)w.write("<a href=\"" + htmlEsc(location) + "\">" + std::string(statusText(status)) +
                  "</a>.\n\n");
  }
}

// The views point at string literals and stay valid for the whole run. A code not listed gives an
// empty text, which leaves the link in writeRedirect without a label.
std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace pb::http
