// SPDX-License-Identifier: Apache-2.0
#pragma once
// Requests to the router's HTTP API through libcurl, each with a deadline.
// A router that cannot be reached (refused, unresolvable, silent past the
// deadline) is told apart from one that answered.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "cli/connection.hpp"
#include "cli/exit_status.hpp"

namespace pb::cli {

struct HttpReply {
  long status = 0;
  std::string contentType;
  std::string body;
};

using Query = std::map<std::string, std::string>;
// Bytes sent so far and in all; the total is 0 while unknown.
using UploadProgress = std::function<void(uint64_t sent, uint64_t total)>;

struct RequestOptions {
  std::chrono::seconds timeout{60};
  UploadProgress progress = nullptr;
};

inline RequestOptions within(std::chrono::seconds timeout) { return {timeout, nullptr}; }

class HttpClient {
 public:
  explicit HttpClient(Connection connection) : connection_(std::move(connection)) {}

  const Connection& connection() const { return connection_; }
  std::string url(const std::string& path, const Query& query = {}) const;

  Outcome<HttpReply> get(const std::string& path, const Query& query = {},
                         const RequestOptions& options = {}) const;
  Outcome<HttpReply> postJson(const std::string& path, const Query& query, const std::string& json,
                              const RequestOptions& options = {}) const;
  Outcome<HttpReply> post(const std::string& path, const Query& query,
                          const RequestOptions& options = {}) const;
  // A multipart form with one file field; `uploadName` (default: the file's
  // own name) is the file name the form gives.
  Outcome<HttpReply> postFile(const std::string& path, const std::string& field,
                              const std::string& filePath, const RequestOptions& options,
                              const std::string& uploadName = "") const;
  // GET of another port of the same host (an app's own page port).
  Outcome<HttpReply> getOnPort(int port, const std::string& pathAndQuery,
                               const RequestOptions& options = {}) const;

 private:
  Connection connection_;
};

}  // namespace pb::cli
