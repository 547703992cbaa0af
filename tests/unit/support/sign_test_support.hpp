// SPDX-License-Identifier: Apache-2.0
#pragma once
// Keys and small file helpers for the package, signing and verification tests.
// Keys are made once per test binary: RSA 3072 generation takes a while.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/keys.hpp"
#include "support/temp_dir.hpp"

namespace pbtest {

// Makes keys, signatures and PEM text through OpenSSL and moves bytes to and from disk. The named
// keys are function-local statics, made on first use and then shared by reference, so everything
// derived from one of them within a test binary agrees, while generateKey makes a new key on each
// call. Zero bits selects the call without a size argument, as Ed25519 takes none.
inline pb::Pkey generateKey(const char* type, size_t bits = 0) {
  EVP_PKEY* key = bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, bits)
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return pb::Pkey(key, EVP_PKEY_free);
}

inline const pb::Pkey& publisherKey() {
  static pb::Pkey key = generateKey("RSA", 3072);
  return key;
}
inline const pb::Pkey& otherRsaKey() {
  static pb::Pkey key = generateKey("RSA", 2048);
  return key;
}
inline const pb::Pkey& hostKey() {
  static pb::Pkey key = generateKey("ED25519");
  return key;
}

template <class Write>
std::string pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, with no terminating zero, so the text is copied by
  // size before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

inline std::string publicPem(const pb::Pkey& key) {
  return pem([&](BIO* b) { PEM_write_bio_PUBKEY(b, key.get()); });
}
inline std::string privatePem(const pb::Pkey& key) {
  return pem([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

inline std::string rawPublic(const pb::Pkey& key) {
  // An Ed25519 public key is 32 bytes; RSA keys have no raw form, so this helper does not suit
  // them.
  std::string raw(32, '\0');
  size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
  return raw;
}

inline std::string rsaSign(const pb::Pkey& key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
  size_t size = 0;
  // With a null output the call only reports the largest possible size, 384 bytes for a 3072-bit
  // RSA key; the second call signs and sets the real size.
  EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  std::string sig(size, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  sig.resize(size);
  return sig;
}

inline void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written before the
  // mode is set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pbtest
