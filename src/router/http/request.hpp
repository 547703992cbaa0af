// SPDX-License-Identifier: Apache-2.0
#pragma once
// The request as handlers see it: method, target, cleaned-up views of path and
// query, headers, the peer's address and a body that is pulled in chunks through
// a limit the route chooses. Nothing here knows about sockets.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "router/http/headers.hpp"

namespace pb::http {

// Where a request body comes from: the connection, or a string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buffer.size() bytes; 0 means the body has ended.
  virtual Result<size_t> read(std::span<char> buffer) = 0;
  // The length the client announced (Content-Length); nullopt when chunked or none.
  virtual std::optional<uint64_t> declaredLength() const = 0;
};

class StringBodySource final : public BodySource {
 public:
  explicit StringBodySource(std::string data, bool announceLength = true)
      : data_(std::move(data)), announce_(announceLength) {}
  Result<size_t> read(std::span<char> buffer) override;
  std::optional<uint64_t> declaredLength() const override {
    return announce_ ? std::optional<uint64_t>(data_.size()) : std::nullopt;
  }

 private:
  std::string data_;
  size_t offset_ = 0;
  bool announce_;
};

inline constexpr uint64_t kNoBodyLimit = UINT64_MAX;
// Routes that do not choose a limit get this one.
inline constexpr uint64_t kDefaultBodyLimit = 10 << 20;
inline constexpr std::string_view kBodyTooLargeText = "http: request body too large";

class Request {
 public:
  // Fails when the target is neither "/path?query", an absolute http(s) URL
  // nor "*", or when the path holds a broken %-escape.
  static Result<Request> create(std::string method, std::string target, Headers headers,
                                std::string remoteAddress, std::unique_ptr<BodySource> body,
                                int version = 11);

  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  const std::string& method() const { return method_; }
  // The request-target exactly as the client sent it.
  const std::string& target() const { return target_; }
  // The path with %-escapes decoded (what routing looks at).
  const std::string& path() const { return path_; }
  // The path as sent, escapes kept (what a proxy forwards).
  const std::string& rawPath() const { return rawPath_; }
  // The text after "?", as sent.
  const std::string& rawQuery() const { return rawQuery_; }
  // The first value of a query parameter, "" when absent.
  std::string query(std::string_view name) const;
  std::optional<std::string> findQuery(std::string_view name) const;

  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::string header(std::string_view name) const { return headers_.get(name); }

  // "ip:port" of the peer; remoteIp() is the address alone (no brackets).
  const std::string& remoteAddress() const { return remoteAddress_; }
  std::string remoteIp() const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }

  // The limit applies to everything read from now on, counted from the body's
  // first byte. Going over it fails the read with kBodyTooLargeText and sets
  // bodyTooLarge(); an announced length over the limit fails the first read
  // before anything is received.
  void setBodyLimit(uint64_t limit) { bodyLimit_ = limit; }
  uint64_t bodyLimit() const { return bodyLimit_; }
  Result<size_t> readBody(std::span<char> buffer);
  Result<std::string> readAllBody();
  bool bodyTooLarge() const { return tooLarge_; }
  std::optional<uint64_t> declaredBodyLength() const;
  // True when the request announces a body (a length above zero or chunked).
  bool hasBody() const;

 private:
  Request() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawPath_;
  std::string rawQuery_;
  Headers headers_;
  std::string remoteAddress_;
  int version_ = 11;
  std::unique_ptr<BodySource> body_;
  uint64_t bodyLimit_ = kDefaultBodyLimit;
  uint64_t bodyRead_ = 0;
  bool tooLarge_ = false;
};

// A request for unit tests of handlers; aborts on a malformed target.
Request makeRequest(std::string method, std::string target, Headers headers = {},
                    std::string body = "", std::string remoteAddress = "192.0.2.1:1234");

// "%41b+c" → "Ab+c"; nullopt on a broken escape. With plusIsSpace, "+" → " ".
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);
// Escapes a decoded path for use in a URL (letters, digits, "-._~/!$&'()*+,;=:@" stay).
std::string escapePath(std::string_view path);

}  // namespace pb::http
