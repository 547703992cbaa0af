// SPDX-License-Identifier: Apache-2.0
#pragma once
// A streaming reader of multipart/form-data bodies: parts are handed out one
// at a time and their data is pulled in chunks, so an upload goes to disk
// without ever being held whole in memory.

#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "router/http/request.hpp"

namespace pb::http {

struct PartHeader {
  std::string name;      // form field name
  std::string fileName;  // base name of the uploaded file; empty for plain fields
  bool isFile = false;
};

class MultipartReader {
 public:
  // Fails unless the request's content type is multipart/form-data with a boundary.
  static Result<MultipartReader> open(Request& request);

  // Skips what is left of the current part; nullopt after the last part.
  Result<std::optional<PartHeader>> nextPart();
  // Data of the current part; 0 at its end.
  Result<size_t> read(std::span<char> buffer);

 private:
  MultipartReader(Request& request, std::string boundary);
  Status fill();
  // Forgets the bytes before `start_`.
  void dropConsumed();

  Request* request_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buffer_;
  size_t start_ = 0;  // bytes of `buffer_` before it are handed out
  // Where the next delimiter starts in `buffer_` (npos: nowhere yet), until
  // the buffer changes.
  std::optional<size_t> delimiterAt_;
  bool bodyEnded_ = false;
  bool inPart_ = false;
  bool partEnded_ = false;
  bool finished_ = false;
};

// The value of a parameter of a header such as Content-Disposition or
// Content-Type ("form-data; name=\"pkg\""), unquoted; nullopt when absent.
std::optional<std::string> headerParameter(std::string_view header, std::string_view name);

}  // namespace pb::http
