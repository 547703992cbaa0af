// SPDX-License-Identifier: Apache-2.0
#include "router/http/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"

namespace pb::http {

namespace {

// Blanks and tabs, and the CR of a line that ended in CRLF.
constexpr std::string_view kHeaderSpace = " \t\r";

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxPartHeader = 16 * 1024;

}  // namespace

std::optional<std::string> headerParameter(std::string_view header, std::string_view name) {
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = text::trimView(header.substr(pos + 1), kHeaderSpace);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = text::lowerAscii(text::trimView(rest.substr(0, eq), kHeaderSpace));
    rest = text::trimView(rest.substr(eq + 1), kHeaderSpace);
    std::string value;
    size_t consumed = 0;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      consumed = i + 1;
    } else {
      consumed = std::min(rest.find(';'), rest.size());
      value = std::string(text::trimView(rest.substr(0, consumed), kHeaderSpace));
    }
    if (key == text::lowerAscii(name)) return value;
    const size_t next = rest.find(';', std::min(consumed, rest.size()));
    if (next == std::string_view::npos) return std::nullopt;
    header = rest;
    pos = next;
  }
  return std::nullopt;
}

Result<MultipartReader> MultipartReader::open(Request& request) {
  const std::string contentType = request.header("Content-Type");
  const std::string mediaType =
      text::lowerAscii(text::trimView(contentType.substr(0, contentType.find(';')), kHeaderSpace));
  if (mediaType != "multipart/form-data" && mediaType != "multipart/mixed") {
    return fail("request Content-Type isn't multipart/form-data");
  }
  const auto boundary = headerParameter(contentType, "boundary");
  if (!boundary || boundary->empty()) return fail("no multipart boundary param in Content-Type");
  return MultipartReader(request, *boundary);
}

MultipartReader::MultipartReader(Request& request, std::string boundary)
    : request_(&request), delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

void MultipartReader::dropConsumed() {
  buffer_.erase(0, start_);
  start_ = 0;
  delimiterAt_.reset();
}

Status MultipartReader::fill() {
  if (bodyEnded_) return fail("multipart: NextPart: EOF");
  dropConsumed();
  const size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  auto n = request_->readBody(std::span<char>(buffer_.data() + old, kChunk));
  if (!n) {
    buffer_.resize(old);
    return std::unexpected(n.error().wrap("multipart: NextPart"));
  }
  buffer_.resize(old + *n);
  if (*n == 0) bodyEnded_ = true;
  return {};
}

Result<size_t> MultipartReader::read(std::span<char> out) {
  if (!inPart_ || partEnded_) return 0;
  while (true) {
    // Looked for once per fill, not once per call: a caller reading in small
    // pieces would otherwise scan the same bytes again and again.
    if (!delimiterAt_) delimiterAt_ = buffer_.find(delimiter_, start_);
    const size_t at = *delimiterAt_;
    if (at == start_) {
      partEnded_ = true;
      return 0;
    }
    // Bytes that cannot be the start of a delimiter may be handed out.
    const size_t end = at != std::string::npos ? at
                       : buffer_.size() >= start_ + delimiter_.size()
                           ? buffer_.size() - delimiter_.size() + 1
                           : start_;
    if (end > start_) {
      const size_t n = std::min(end - start_, out.size());
      std::memcpy(out.data(), buffer_.data() + start_, n);
      start_ += n;
      return n;
    }
    if (bodyEnded_) return fail("multipart: NextPart: EOF");
    if (auto s = fill(); !s) return std::unexpected(s.error());
  }
}

Result<std::optional<PartHeader>> MultipartReader::nextPart() {
  if (finished_) return std::nullopt;
  // Drain the rest of the current part (or the preamble) up to its delimiter.
  inPart_ = true;
  partEnded_ = false;
  char sink[kChunk];
  while (true) {
    auto n = read(sink);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
  }
  dropConsumed();
  buffer_.erase(0, delimiter_.size());
  while (buffer_.size() < 2) {
    if (auto s = fill(); !s) return std::unexpected(s.error());
  }
  if (buffer_.starts_with("--")) {
    finished_ = true;
    inPart_ = false;
    return std::nullopt;
  }
  // Skip transport padding up to the line end, then read the part's headers.
  size_t headerEnd;
  while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > kMaxPartHeader) return fail("multipart: message too large");
    if (auto s = fill(); !s) return std::unexpected(s.error());
  }
  const size_t firstLine = buffer_.find("\r\n");
  std::string_view headers(buffer_.data() + firstLine + 2,
                           headerEnd >= firstLine + 2 ? headerEnd - firstLine - 2 : 0);
  PartHeader part;
  while (!headers.empty()) {
    const size_t eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        text::lowerAscii(text::trimView(line.substr(0, colon), kHeaderSpace)) ==
            "content-disposition") {
      const std::string_view value = text::trimView(line.substr(colon + 1), kHeaderSpace);
      part.name = headerParameter(value, "name").value_or("");
      if (const auto file = headerParameter(value, "filename")) {
        part.isFile = true;
        // Only the last path element of what the client names counts.
        const size_t slash = file->find_last_of("/\\");
        part.fileName = slash == std::string::npos ? *file : file->substr(slash + 1);
      }
    }
    if (eol == std::string_view::npos) break;
    headers.remove_prefix(eol + 2);
  }
  // The data starts after the blank line; an empty part's data ends at once,
  // since the line end that follows it belongs to the next delimiter.
  start_ = headerEnd + 4;
  delimiterAt_.reset();
  partEnded_ = false;
  return part;
}

}  // namespace pb::http
