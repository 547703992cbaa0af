// SPDX-License-Identifier: Apache-2.0
#pragma once
// The answer side as handlers see it: set headers, write the status once, then
// stream body bytes. The connection writer sends small answers with a length
// and larger ones as they come, so a file or a proxied body is never held whole.
// RecordingResponseWriter keeps everything for unit tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "router/http/headers.hpp"
#include "router/http/request.hpp"

namespace pb::http {

class ClientStream;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status was written have no effect.
  virtual Headers& header() = 0;
  // Only the first call counts; write() without it sends 200.
  virtual void writeHeader(int status) = 0;
  // Fails once the client is gone; handlers may stop at the first failure.
  virtual Status write(std::string_view bytes) = 0;
  // Sends what is buffered now (for answers that trickle out).
  virtual Status flush() = 0;
  virtual bool headerWritten() const = 0;
  // Sends the next BYTES of the body straight from the blocking socket FROM (a
  // body relayed as it is); fails when FROM ends early or the client is gone, and
  // the answer is then unfinished. The connection writer moves the bytes in
  // the kernel when the answer carries a Content-Length; by default they are
  // read and passed to write().
  virtual Status writeFrom(int from, uint64_t bytes);
  // The answer cannot be completed (an upstream died mid-body): the server cuts
  // the connection instead of ending the answer, so the client sees the loss.
  virtual void abort() {}
  // Lends the connection to an asynchronous exchange, which answers on the
  // connection's event loop and gives the connection back when done (see
  // client_stream.hpp); the handler returns at once. Null when this writer
  // cannot lend its connection, or after anything was written. Only the
  // connection writer can.
  virtual std::unique_ptr<ClientStream> takeOver();
  // Handlers are first called on an event loop, where nothing may block. One
  // that may (a file, a child program, a lock held by long work, an upstream)
  // calls this before writing anything: true means the request will be served
  // again from the start on a thread that may block, and the handler returns
  // at once; false means it already runs on such a thread.
  virtual bool handOff() { return false; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

class RecordingResponseWriter final : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int status) override;
  Status write(std::string_view bytes) override;
  Status flush() override { return {}; }
  bool headerWritten() const override { return wroteHeader; }
  bool handOff() override;

  // Set to act as a writer on an event loop: handOff() then succeeds (before
  // anything is written) and is recorded.
  bool onLoop = false;
  bool handedOff = false;
  int status = 200;
  bool wroteHeader = false;
  Headers headers;
  // The headers as they stood when the status was written.
  Headers sentHeaders;
  std::string body;
};

// A plain-text error: the text plus a newline, content type text/plain with
// utf-8, X-Content-Type-Options nosniff, any Content-Length dropped.
void writeTextError(ResponseWriter& w, int status, std::string_view text);
// 404 with "404 page not found\n".
void writeNotFound(ResponseWriter& w);
// 405 with an empty body.
void writeMethodNotAllowed(ResponseWriter& w);
// A redirect to `location`; GET and HEAD get a small HTML body naming it.
void writeRedirect(const Request& r, ResponseWriter& w, std::string_view location, int status);

std::string_view statusText(int status);

}  // namespace pb::http
