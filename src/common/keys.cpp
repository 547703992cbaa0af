// SPDX-License-Identifier: Apache-2.0
#include "common/keys.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>

#include "common/file_bytes.hpp"

namespace pb {

namespace {

// Reads public and private keys from PEM or raw bytes, and signs and verifies messages with them
// through OpenSSL. The loaders read a file and hand its bytes to the matching parser, which
// extracts the DER, decodes it and checks the key type. Each decoded key is wrapped here at once,
// so the last Pkey to go frees it. The signing and verifying functions check the type again, since
// a Pkey can hold any kind of key. OpenSSL's error queue is shared by all calls on a thread, so
// failures clear it after taking what they need.
Pkey own(EVP_PKEY* key) { return Pkey(key, EVP_PKEY_free); }

// OpenSSL's reason for the most recent failure, with its queue cleared so a
// stale entry never shows up in a later message.
std::string opensslReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string text;
  // A code of 0 means the queue is empty, and a code may also have no text; both end in the
  // fallback, so the message is never blank.
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : "";
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// DER contents of the first PEM block, whatever its label.
std::optional<std::string> firstPemBlock(std::string_view bytes) {
  // The BIO reads straight from `bytes` without copying them, so it must not outlive this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    // Finding no block is an ordinary result, as with raw Ed25519 keys, so its error must not
    // linger in the queue.
    ERR_clear_error();
    return std::nullopt;
  }
  // Copied before the buffers are freed: the PEM reader allocates all three and leaves them to the
  // caller.
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

Result<Pkey> parseSpki(const std::string& der) {
  // d2i_PUBKEY moves the pointer past what it has read, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return fail("parse SubjectPublicKeyInfo: " + opensslReason("malformed public key"));
  return own(key);
}

Result<Pkey> parsePkcs1(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // PKCS#1 holds only the RSA numbers and does not name an algorithm, which is why the key type is
  // passed in.
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (!key) return fail("parse PKCS1 public key: " + opensslReason("malformed RSA public key"));
  return own(key);
}

// An error from reading the file is passed on as it is; the parser's messages concern the content
// only.
template <class Parse>
Result<Pkey> loadWith(const std::string& path, Parse parse) {
  auto bytes = readWholeFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return parse(*bytes);
}

}  // namespace

Result<Pkey> parseRSAPub(std::string_view bytes) {
  const auto der = firstPemBlock(bytes);
  if (!der) return fail("not PEM");
  auto spki = parseSpki(*der);
  // PKCS#1 is tried only when the bytes do not decode as SubjectPublicKeyInfo. A key that decodes
  // but has another type stops at the check below.
  if (!spki) return parsePkcs1(*der);
  if (EVP_PKEY_get_base_id(spki->get()) != EVP_PKEY_RSA) return fail("not RSA");
  return spki;
}

Result<Pkey> parseRSAPublicKey(std::string_view bytes) {
  const auto der = firstPemBlock(bytes);
  if (!der) return fail("not a PEM file");
  auto spki = parseSpki(*der);
  if (!spki) {
    auto pkcs1 = parsePkcs1(*der);
    if (pkcs1) return pkcs1;
    // Still holds the first error; the one from the PKCS#1 attempt is dropped.
    return spki;
  }
  if (EVP_PKEY_get_base_id(spki->get()) != EVP_PKEY_RSA) return fail("not an RSA public key");
  return spki;
}

Result<Pkey> parseEd25519Pub(std::string_view bytes) {
  // Once a PEM block is found, the raw form is out of the question: a block that does not decode
  // is an error, not a reason to try the bytes as a key.
  if (const auto der = firstPemBlock(bytes)) {
    auto key = parseSpki(*der);
    if (!key) return key;
    if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_ED25519) return fail("not Ed25519");
    return key;
  }
  // Raw bytes carry no label, so the length is the only sign of the format; a file with a line
  // feed after the key has 33 bytes and is refused.
  if (bytes.size() != 32) return fail("not Ed25519 pubkey");
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), 32);
  if (!key) return fail("not Ed25519 pubkey");
  return own(key);
}

Result<Pkey> parseEd25519Key(std::string_view bytes) {
  if (const auto der = firstPemBlock(bytes)) {
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    PKCS8_PRIV_KEY_INFO* info =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
    if (!info) return fail("parse PKCS8: " + opensslReason("malformed PKCS8 private key"));
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    // The key does not need the PKCS#8 structure any more, so it is freed before the check and no
    // path leaks it.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return fail("parse PKCS8: " + opensslReason("unsupported private key algorithm"));
    // Owned before the type check, so the early return for another algorithm frees the key too.
    Pkey owned = own(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return fail("not Ed25519 key");
    return owned;
  }
  if (bytes.size() != 64) return fail("not Ed25519 key");
  // The raw form is seed followed by public key; the seed alone defines the key.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), 32);
  if (!key) return fail("not Ed25519 key");
  return own(key);
}

Result<Pkey> loadRSAPub(const std::string& path) { return loadWith(path, parseRSAPub); }
Result<Pkey> loadRSAPublicKey(const std::string& path) { return loadWith(path, parseRSAPublicKey); }
Result<Pkey> loadEd25519Pub(const std::string& path) { return loadWith(path, parseEd25519Pub); }
Result<Pkey> loadEd25519Key(const std::string& path) { return loadWith(path, parseEd25519Key); }

Status verifyRSASHA256(const Pkey& key, std::string_view message, std::string_view signature) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return fail("rsa: no public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Filled in by the init call and owned by ctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // The order matters: the padding can be set only after the init call has created pctx, and ||
  // stops at the first failure. The null check on ctx comes first for the same reason.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return fail("rsa: " + opensslReason("cannot set up verification"));
  }
  const int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A signature that does not match can leave entries in the queue; left there, they could appear
  // as the reason for a later, unrelated failure.
  ERR_clear_error();
  // The call returns 0 for a mismatch and may return a negative number for other errors, so only
  // exactly 1 counts as valid.
  if (rc != 1) return fail("rsa: verification error");
  return {};
}

Status verifyEd25519(const Pkey& key, std::string_view message, std::string_view signature) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return fail("ed25519: no public key");
  }
  if (signature.size() != 64) return fail("ed25519: bad signature length");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes the message itself; naming one makes the setup fail.
  // For the same reason the message is passed whole in one call and not in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("ed25519: " + opensslReason("cannot set up verification"));
  }
  const int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  if (rc != 1) return fail("ed25519: verification error");
  return {};
}

// The type check cannot tell a public key from a private one, as both have the same type; with
// only the public half it is OpenSSL that refuses.
Result<std::string> signEd25519(const Pkey& key, std::string_view message) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return fail("ed25519: no private key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("ed25519: " + opensslReason("cannot set up signing"));
  }
  std::string signature(64, '\0');
  // Goes in as the room available and comes back as the number of bytes written, which the resize
  // below then applies.
  size_t size = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return fail("ed25519: " + opensslReason("signing failed"));
  }
  signature.resize(size);
  return signature;
}

}  // namespace pb
