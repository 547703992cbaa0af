// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a package says about itself: the publisher's signature over its
// manifest, and a host claim that must be genuine, meant for this device and
// this app, unexpired and limited to host-tier permissions. Verification
// never refuses a package; it only reports.

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/host_claim.hpp"
#include "common/keys.hpp"

namespace pb {

// Firmware files; injectable so tests and trial runs never need the real ones.
inline constexpr const char* kPublisherKeyPath =
    "/etc/ssl/default/appmarket_plugin_sign_public.pem";
inline constexpr const char* kReleasePath = "/etc/release";

// Loaded once at start-up and read-only afterwards.
struct TrustedKeys {
  Pkey publisher;  // RSA
  Pkey pbHost;     // Ed25519, signs host claims
};

// The publisher key comes from `publisherKeyPath` when that file exists, else
// from KEYSDIR/corvane-official.pub; the host-claim key from
// KEYSDIR/pb-host.pub. Errors: "load Corvane official pubkey: …" or
// "load PB_HOST pubkey: …" (the caller adds "load trusted keys: ").
Result<TrustedKeys> loadTrustedKeys(const std::string& keysDir,
                                    const std::string& publisherKeyPath = kPublisherKeyPath);

// The GWID= line of the release file; "GWID not found", or the read error.
Result<std::string> localGWID(const std::string& releasePath = kReleasePath);

struct VerifyResult {
  bool OK = true;
  std::string ManifestSignatureStatus = "unsigned";  // "unsigned", "valid", "invalid"
  std::string ManifestSignatureError;                // set when "invalid"
  bool HasHostClaim = false;
  std::optional<::pb::HostClaim> HostClaim;
  std::vector<std::string> FinalPermissions;
  std::vector<std::string> UnmetPermissions;
  std::vector<std::string> Errors;
};

struct VerifyOptions {
  std::string releasePath = kReleasePath;
  // The moment against which a claim's expiry is judged; now when unset.
  std::optional<ClaimTime> now;
};

// Checks the package rooted at `dir` for app `appID`. `requested` is the
// manifest's permission list; the grant does not depend on it.
VerifyResult VerifyPackage(const TrustedKeys& keys, const std::string& dir,
                           const std::string& appID, const std::vector<std::string>& requested,
                           const VerifyOptions& options = {});

// The claim of the package at `dir`, or exactly one message saying why not.
struct HostClaimCheck {
  std::optional<HostClaim> claim;
  std::string error;
};
HostClaimCheck verifyHostClaim(const TrustedKeys& keys, const std::string& dir,
                               const std::string& gwid, const std::string& appID,
                               ClaimTime now = ClaimTime::now());

}  // namespace pb
