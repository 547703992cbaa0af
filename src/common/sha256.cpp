// SPDX-License-Identifier: Apache-2.0
#include "common/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace pb {

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256Hex(std::string_view data) {
  const std::string digest = sha256(data);
  return text::hexLower(digest);
}

namespace {

// Hashes what `read` hands over, chunk by chunk, until it reports the end (0)
// or an error (negative).
template <typename Read>
std::string hashStream(Read read) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(buffer, sizeof buffer);
    if (n < 0) return "";
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return "";
  return text::hexLower({reinterpret_cast<const char*>(digest), size});
}

}  // namespace

std::string hashFileHex(const std::string& path) {
  // Package trees lie where an app can write: a FIFO or a device planted
  // there must neither block the open nor feed the digest forever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return hashStream([&](char* buffer, size_t size) {
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, size)) < 0 && errno == EINTR) {
    }
    return n;
  });
}

std::string hashPrefixHex(int fd, unsigned long long length) {
  unsigned long long done = 0;
  return hashStream([&](char* buffer, size_t size) -> ssize_t {
    if (done == length) return 0;
    ssize_t n;
    while ((n = ::pread(fd, buffer, std::min<unsigned long long>(size, length - done),
                        static_cast<off_t>(done))) < 0 &&
           errno == EINTR) {
    }
    if (n == 0) return -1;  // shorter than asked for
    if (n > 0) done += static_cast<unsigned long long>(n);
    return n;
  });
}

}  // namespace pb
