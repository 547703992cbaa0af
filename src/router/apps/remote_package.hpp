// SPDX-License-Identifier: Apache-2.0
#pragma once
// Downloading a package from an address the operator typed in. Only public
// addresses may be reached, for the first request and for every redirect, and
// each connection goes only to the addresses that were checked (a second DNS
// answer cannot swap in a private one).

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace pb {

inline constexpr uint64_t kMaxPackageBytes = 104857600;
inline constexpr int kMaxDownloadRequests = 5;

struct ValidatedURL {
  std::string url;     // normalised
  std::string scheme;  // "http" or "https"
  std::string host;    // without port or brackets
  int port = 0;
  std::string path;
  std::vector<std::string> addresses;  // numeric, as resolved
};

// True for loopback, private, unspecified and link-local addresses (IPv4-mapped
// IPv6 addresses are judged as IPv4).
bool isForbiddenAddress(const sockaddr_storage& address);

// Returns the refusal text as the error.
Result<ValidatedURL> validateRemotePackageURL(const std::string& text);

struct DownloadOutcome {
  enum class Kind { Ok, RequestFailed, BadStatus, TooLarge, WriteFailed, FileFailed };
  Kind kind = Kind::Ok;
  std::string message;  // the text to answer with
  uint64_t bytes = 0;
};

// Streams the package into a fresh temporary file `path` (pattern pb-remote-*.vpk),
// following at most four redirects, each validated; 300 s for the whole exchange.
DownloadOutcome downloadPackage(const ValidatedURL& url, const std::string& path);

}  // namespace pb
