// SPDX-License-Identifier: Apache-2.0
#pragma once
// The file responder for downloads: sends an open file with its length and
// modification time, answers byte ranges (206, 416) and conditional requests
// (If-Modified-Since → 304, If-Unmodified-Since → 412, If-Range), and sends
// only the head for HEAD. The file is streamed, never read whole.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "router/http/request.hpp"
#include "router/http/response.hpp"

namespace pb::http {

struct FileOptions {
  // Content-Type when the handler has not set one; empty → guessed from `name`.
  std::string contentType;
  // Sent as Content-Disposition when not empty.
  std::string contentDisposition;
};

// `name` only serves to guess the content type.
void serveFile(const Request& r, ResponseWriter& w, int fd, std::string_view name,
               const FileOptions& options = {});

// `attachment; filename="NAME"` with the characters that would end the quoted
// text escaped.
std::string attachmentDisposition(std::string_view fileName);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
enum class RangeError { Invalid, NoOverlap };
// Parses a Range header against a file size ("bytes=0-99", "bytes=-500",
// "bytes=9500-"); ranges starting beyond the end are dropped, and when none is
// left the result is NoOverlap.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header,
                                                             uint64_t size);

}  // namespace pb::http
