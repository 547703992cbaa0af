// SPDX-License-Identifier: Apache-2.0
// pb-sign host-claim: a signed grant of host-tier permissions to one app on
// one device.

#include <fmt/format.h>

#include <cstdio>

#include "common/flags.hpp"
#include "common/host_claim.hpp"
#include "common/keys.hpp"
#include "common/permissions.hpp"
#include "sign/duration.hpp"
#include "sign/fatal.hpp"
#include "sign/sign_app.hpp"

namespace pb::sign {

// Stops at the first name that is unknown or belongs to another tier and returns its message; an
// empty list passes.
Status checkHostGrants(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const auto tier = permissionTier(name);
    if (!tier) return failf("未知权限: {}", name);
    if (*tier != PermissionTier::Host) {
      return failf("host-claim 只能授 host 档权限，{} 是 {} 档", name, tierName(*tier));
    }
  }
  return {};
}

// Returns 1 with the usage text when a required flag is empty; validity and out have defaults.
// Later failures end the process through die or dief, which is why key, lifetime and signature are
// dereferenced without another test.
int cmdHostClaim(const std::vector<std::string>& args) {
  std::string keyPath, app, gwid, grant;
  std::string validity = "1y";
  std::string out = "pb.host-claim";
  FlagSet flags("host-claim");
  flags.addString("key", &keyPath, "PB_HOST Ed25519 私钥（必填）");
  flags.addString("app", &app, "应用 ID（必填）");
  flags.addString("gwid", &gwid, "目标设备 GWID（必填）");
  flags.addString("grant", &grant, "授权的宿主权限（逗号分隔）");
  flags.addString("validity", &validity, "有效期");
  flags.addString("out", &out, "输出前缀");
  flags.parseOrExit(args);
  if (keyPath.empty() || app.empty() || gwid.empty() || grant.empty()) {
    std::fputs(usageText().c_str(), stderr);
    return 1;
  }

  const std::vector<std::string> permissions = splitCSV(grant);
  // Checked before the key is read: a bad grant never needs the secret.
  if (auto s = checkHostGrants(permissions); !s) die(s.error().message());

  auto key = loadEd25519Key(keyPath);
  if (!key) dief("load key: {}", key.error().message());
  auto lifetime = parseDuration(validity);
  if (!lifetime) dief("invalid validity: {}", lifetime.error().message());

  HostClaim claim;
  claim.appID = app;
  claim.gwid = gwid;
  claim.permissions = permissions;
  claim.issuedAt = ClaimTime::now();
  // Counted from the stored issue time rather than a second clock reading, so the claim spans
  // exactly the given lifetime.
  claim.expiresAt = claim.issuedAt.plus(lifetime->count());
  const std::string text = serializeHostClaim(claim);
  // The string signed here is the one written below, so the signature covers the file's exact
  // text. Signing comes first: if it fails, neither output file has been touched.
  auto signature = signEd25519(*key, text);
  if (!signature) dief("sign: {}", signature.error().message());

  mustWrite(out, text);
  mustWrite(out + ".sig", *signature);

  std::string joined;
  for (const auto& p : permissions) joined += (joined.empty() ? "" : ", ") + p;
  fmt::print("Host claim 签发成功: {} + {}\n", out, out + ".sig");
  // An ID longer than 12 characters is printed through displayID; the claim itself holds the full
  // text.
  fmt::print("  app={} gwid={}\n", app, gwid.size() > 12 ? displayID(gwid) : gwid);
  fmt::print("  permissions: {}\n", joined);
  return 0;
}

}  // namespace pb::sign
