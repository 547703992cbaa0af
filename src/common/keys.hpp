// SPDX-License-Identifier: Apache-2.0
#pragma once
// Key files as the router and pb-sign accept them, and the two signature
// schemes of packages: RSA PKCS#1 v1.5 over SHA-256 (publisher) and pure
// Ed25519 (developer signatures and host claims).

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pb {

// Shared so that a loaded key set can be copied freely; keys are immutable.
using Pkey = std::shared_ptr<EVP_PKEY>;

// Router forms: first PEM block whatever its label ("not PEM" without one),
// SubjectPublicKeyInfo first ("not RSA" for another key type), else PKCS#1
// RSAPublicKey whose error is returned.
Result<Pkey> loadRSAPub(const std::string& path);
// pb-sign forms: "not a PEM file"; SubjectPublicKeyInfo, else PKCS#1; when
// both fail the SubjectPublicKeyInfo error; "not an RSA public key".
Result<Pkey> loadRSAPublicKey(const std::string& path);
// A PEM SubjectPublicKeyInfo Ed25519 key ("not Ed25519" for another type),
// or a file of exactly 32 raw bytes; anything else "not Ed25519 pubkey".
Result<Pkey> loadEd25519Pub(const std::string& path);
// A PEM PKCS#8 Ed25519 private key ("parse PKCS8: %w"), or exactly 64 raw
// bytes (seed then public key); anything else "not Ed25519 key".
Result<Pkey> loadEd25519Key(const std::string& path);

// The same forms from bytes already read (used by the loaders and tests).
Result<Pkey> parseRSAPub(std::string_view bytes);
Result<Pkey> parseRSAPublicKey(std::string_view bytes);
Result<Pkey> parseEd25519Pub(std::string_view bytes);
Result<Pkey> parseEd25519Key(std::string_view bytes);

// Verifies an RSASSA-PKCS1-v1_5 signature over SHA-256(message).
Status verifyRSASHA256(const Pkey& key, std::string_view message, std::string_view signature);
// Verifies a pure Ed25519 signature; a signature that is not 64 bytes fails.
Status verifyEd25519(const Pkey& key, std::string_view message, std::string_view signature);
// Signs with an Ed25519 private key; the result is 64 bytes.
Result<std::string> signEd25519(const Pkey& key, std::string_view message);

}  // namespace pb
