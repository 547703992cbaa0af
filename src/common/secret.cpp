// SPDX-License-Identifier: Apache-2.0
#include "common/secret.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "common/sha256.hpp"

namespace pb {

Result<std::string> randomToken() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("random token: the random generator failed");
  }
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Digests first: equal-length inputs for the comparison, so neither the
  // length nor the first differing byte shows in the timing.
  const auto da = sha256(a);
  const auto db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace pb
