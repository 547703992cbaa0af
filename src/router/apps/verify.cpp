// SPDX-License-Identifier: Apache-2.0
#include "router/apps/verify.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/file_bytes.hpp"
#include "common/permissions.hpp"

namespace pb {

// Loads the two public keys and the device ID that judge a package, then reports on its manifest
// signature and host claim. `VerifyPackage` works from the package directory and the release file,
// and calls `verifyHostClaim` when a claim file exists. The claim then passes a chain of checks
// that stops at the first failure, and its one message ends up in `Errors`. The keys are passed in
// by const reference, so `loadTrustedKeys` has to succeed first.
Result<TrustedKeys> loadTrustedKeys(const std::string& keysDir,
                                    const std::string& publisherKeyPath) {
  TrustedKeys keys;
  struct stat st {};
  // Existence alone decides here: a publisher key file that is present but does not load is an
  // error, with no second try in `keysDir`.
  const std::string publisherFile = ::stat(publisherKeyPath.c_str(), &st) == 0
                                        ? publisherKeyPath
                                        : keysDir + "/corvane-official.pub";
  auto publisher = loadRSAPub(publisherFile);
  if (!publisher) return std::unexpected(publisher.error().wrap("load Corvane official pubkey"));
  keys.publisher = *publisher;

  auto host = loadEd25519Pub(keysDir + "/pb-host.pub");
  if (!host) return std::unexpected(host.error().wrap("load PB_HOST pubkey"));
  keys.pbHost = *host;
  return keys;
}

// Scans the file by hand and returns the first usable GWID line. Carriage returns are dropped
// wherever they stand, so `GWID=ab12\r\n` gives `ab12`.
Result<std::string> localGWID(const std::string& releasePath) {
  auto bytes = readWholeFile(releasePath);
  if (!bytes) return std::unexpected(bytes.error());
  std::string line;
  const auto take = [&]() -> std::optional<std::string> {
    // A bare `GWID=` is exactly 5 characters long, so it does not count and the scan goes on to
    // later lines.
    if (line.size() > 5 && line.starts_with("GWID=")) return line.substr(5);
    return std::nullopt;
  };
  for (const char c : *bytes) {
    if (c == '\r') continue;
    if (c == '\n') {
      if (auto id = take()) return *id;
      line.clear();
      continue;
    }
    line += c;
  }
  // The last line may lack a newline, in which case the loop ends without having tested it.
  if (auto id = take()) return *id;
  return fail("GWID not found");
}

HostClaimCheck verifyHostClaim(const TrustedKeys& keys, const std::string& dir,
                               const std::string& gwid, const std::string& appID, ClaimTime now) {
  HostClaimCheck out;
  auto claimBytes = readWholeFile(dir + "/pb.host-claim");
  if (!claimBytes) {
    out.error = "read host-claim: " + claimBytes.error().message();
    return out;
  }
  auto sig = readWholeFile(dir + "/pb.host-claim.sig");
  if (!sig) {
    out.error = "missing pb.host-claim.sig";
    return out;
  }
  // The signature covers the bytes as stored, so it is checked before the
  // text is trusted enough to parse.
  if (!verifyEd25519(keys.pbHost, *claimBytes, *sig)) {
    out.error = "host-claim 验签失败";
    return out;
  }
  auto claim = parseHostClaim(*claimBytes);
  if (!claim) {
    out.error = "parse host-claim: " + claim.error().message();
    return out;
  }
  if (claim->gwid != gwid) {
    out.error = fmt::format("host-claim gwid={} 与本机 gwid={} 不匹配", displayID(claim->gwid),
                            displayID(gwid));
    return out;
  }
  if (claim->appID != appID) {
    out.error = fmt::format("host-claim app_id={} 与本应用 id={} 不匹配", displayID(claim->appID),
                            displayID(appID));
    return out;
  }
  // A zero expiry means the claim does not expire. The comparison is strict, so a claim is still
  // good at the very moment of its expiry.
  if (!claim->expiresAt.isZero() && now > claim->expiresAt) {
    out.error = "host-claim 已过期";
    return out;
  }
  // One unknown or non-host permission discards the whole claim, not just that entry.
  for (const auto& permission : claim->permissions) {
    const auto tier = permissionTier(permission);
    if (!tier || *tier != PermissionTier::Host) {
      out.error = fmt::format("host-claim 包含非法权限 {}（只能 host 档）", permission);
      return out;
    }
  }
  out.claim = std::move(*claim);
  return out;
}

VerifyResult VerifyPackage(const TrustedKeys& keys, const std::string& dir,
                           const std::string& appID, const std::vector<std::string>& /*requested*/,
                           const VerifyOptions& options) {
  VerifyResult result;
  auto manifest = readWholeFile(dir + "/manifest.json");
  auto sig = readWholeFile(dir + "/manifest.json.sig");
  // Both files must be readable. If either is not, the status keeps its default `unsigned`, which
  // is distinct from a signature that was checked and failed.
  if (manifest && sig) {
    if (auto s = verifyRSASHA256(keys.publisher, *manifest, *sig); s) {
      result.ManifestSignatureStatus = "valid";
    } else {
      result.ManifestSignatureStatus = "invalid";
      result.ManifestSignatureError = s.error().message();
    }
  }

  const std::string gwid = localGWID(options.releasePath).value_or("");
  struct stat st {};
  // Having no claim is normal and leaves no error. Once the file exists, every failure to accept
  // it, an unreadable file included, adds one message.
  if (::stat((dir + "/pb.host-claim").c_str(), &st) == 0) {
    HostClaimCheck check =
        verifyHostClaim(keys, dir, gwid, appID, options.now.value_or(ClaimTime::now()));
    if (check.claim) {
      result.HasHostClaim = true;
      result.HostClaim = std::move(check.claim);
    } else {
      result.Errors.push_back(std::move(check.error));
    }
  }

  // Every tier is allowed on every device, so the grant is the whole table
  // whatever the manifest asks for.
  for (const auto& [permission, tier] : permissionTable()) {
    (void)tier;
    result.FinalPermissions.push_back(permission);
  }
  result.OK = true;
  return result;
}

}  // namespace pb
