// SPDX-License-Identifier: Apache-2.0
// pb-sign's commands run in-process on their success paths, and the router's
// verification reads what they wrote.

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/vpk.hpp"
#include "router/apps/verify.hpp"
#include "sign/sign_app.hpp"
#include "support/sign_test_support.hpp"

namespace {

using pbtest::TempDir;
using pbtest::writeFile;

// Each test here writes a small demo package into a temporary directory, lets a signing command
// add a signature or claim, and has the router's checks judge the result from disk. The fixture
// writes the key files first and then loads the trusted set from its keys directory, so a key made
// inside a test is not among them. Packages must exist before they are signed, and a repacked
// archive is unpacked again before it is checked.
struct Keys {
  TempDir dir;
  pb::TrustedKeys trusted;
  Keys() {
    writeFile(dir / "publisher.pem", pbtest::privatePem(pbtest::publisherKey()), 0600);
    writeFile(dir / "publisher.pub", pbtest::publicPem(pbtest::publisherKey()));
    writeFile(dir / "other.pub", pbtest::publicPem(pbtest::otherRsaKey()));
    writeFile(dir / "host.pem", pbtest::privatePem(pbtest::hostKey()), 0600);
    writeFile(dir / "keys/corvane-official.pub", pbtest::publicPem(pbtest::publisherKey()));
    writeFile(dir / "keys/pb-host.pub", pbtest::publicPem(pbtest::hostKey()));
    trusted = *pb::loadTrustedKeys(dir / "keys", dir / "absent.pem");
  }
};

void makeDemo(const TempDir& work) {
  writeFile(work / "pkg/demo/manifest.json", R"({"id":"demo","version":"1.0","name":"Demo"})");
  writeFile(work / "pkg/demo/scripts/start.sh", "#!/bin/sh\n", 0755);
  writeFile(work / "pkg/demo/app/bin/tool", "tool", 0755);
}

TEST(SignRoundTrip, DeveloperSignatureReadsInvalidToTheRouter) {
  Keys keys;
  TempDir work;
  makeDemo(work);
  writeFile(work / "dev.pem", pbtest::privatePem(pbtest::generateKey("ED25519")));
  ASSERT_EQ(pb::sign::cmdManifest({"--key", work / "dev.pem", "--app-dir", work / "pkg/demo"}), 0);
  // An Ed25519 signature is exactly 64 bytes, so this size shows that the file holds the raw
  // signature and no text encoding of it.
  EXPECT_EQ(pbtest::readFile(work / "pkg/demo/manifest.json.sig").size(), 64u);
  const auto result = pb::VerifyPackage(keys.trusted, work / "pkg/demo", "demo", {});
  // The signature is well formed, but dev.pem was generated in this test and its public half is
  // not in the keys directory, so verification reports it as invalid and gives a reason.
  EXPECT_EQ(result.ManifestSignatureStatus, "invalid");
  EXPECT_FALSE(result.ManifestSignatureError.empty());
}

TEST(SignRoundTrip, ResignedPackageReadsValid) {
  Keys keys;
  TempDir work;
  makeDemo(work);
  ASSERT_TRUE(pb::createGzTar(work / "pkg", work / "in.vpk"));
  // From the build (tests/CMakeLists.txt): __FILE__ is relative when ccache rewrites paths.
  const std::string script = PB_SOURCE_DIR "/firmware/stamp_manifest.sh";
  ASSERT_EQ(pb::sign::cmdResign(
                {"--key", keys.dir / "publisher.pem", "--pubkey", keys.dir / "publisher.pub",
                 "--gwid", "0123456789abcdef", work / "in.vpk", work / "out.vpk"},
                script),
            0);
  ASSERT_TRUE(pb::extractTarGz(work / "out.vpk", work / "x"));
  const auto result = pb::VerifyPackage(keys.trusted, work / "x/demo", "demo", {});
  EXPECT_EQ(result.ManifestSignatureStatus, "valid") << result.ManifestSignatureError;
  // makeDemo writes a manifest without this field, so finding it shows that the resign step
  // changed the manifest, and the valid status above covers the changed bytes.
  EXPECT_NE(pbtest::readFile(work / "x/demo/manifest.json").find("\"publisher\""),
            std::string::npos);
  EXPECT_NE(pbtest::readFile(work / "x/demo/.resign-meta.json").find("\"issued_to\": \"\""),
            std::string::npos);
}

TEST(SignRoundTrip, IssuedClaimIsAcceptedOnTheNamedDevice) {
  Keys keys;
  TempDir work;
  makeDemo(work);
  const std::string gwid = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(pb::sign::cmdHostClaim({"--key", keys.dir / "host.pem", "--app", "demo", "--gwid", gwid,
                                    "--grant", "modify-system-files, bind-host-fs", "--out",
                                    work / "pkg/demo/pb.host-claim"}),
            0);
  writeFile(work / "release", "GWID=" + gwid + "\n");
  const auto result =
      pb::VerifyPackage(keys.trusted, work / "pkg/demo", "demo", {},
                        pb::VerifyOptions{.releasePath = work / "release", .now = std::nullopt});
  ASSERT_TRUE(result.HasHostClaim) << (result.Errors.empty() ? "" : result.Errors[0]);
  // The grant list was passed with a space after the comma; the names come back trimmed and in the
  // order given.
  EXPECT_EQ(result.HostClaim->permissions,
            (std::vector<std::string>{"modify-system-files", "bind-host-fs"}));
  // No validity was passed, so this pins the default of 365 days, counted in nanoseconds: 365 *
  // 86400 * 1000000000 = 31536000000000000. The LL suffix keeps the product in 64 bits.
  EXPECT_EQ(result.HostClaim->expiresAt,
            result.HostClaim->issuedAt.plus(365LL * 86400 * 1000000000));

  // Only the release file changes; the signed claim stays as it was, so the device id alone causes
  // the refusal.
  writeFile(work / "release", "GWID=ffffffffffffffffffffffffffffffff\n");
  const auto foreign =
      pb::VerifyPackage(keys.trusted, work / "pkg/demo", "demo", {},
                        pb::VerifyOptions{.releasePath = work / "release", .now = std::nullopt});
  EXPECT_FALSE(foreign.HasHostClaim);
  // The message shortens each id to its first eight and last four characters, and it must be the
  // only error.
  EXPECT_EQ(foreign.Errors, std::vector<std::string>{
                                "host-claim gwid=01234567…cdef 与本机 gwid=ffffffff…ffff 不匹配"});
}

TEST(SignRoundTrip, ZeroValidityExpiresRightAway) {
  Keys keys;
  TempDir work;
  makeDemo(work);
  ASSERT_EQ(pb::sign::cmdHostClaim({"--key", keys.dir / "host.pem", "--app", "demo", "--gwid", "g",
                                    "--grant", ",,", "--validity", "0s", "--out",
                                    work / "pkg/demo/pb.host-claim"}),
            0);
  // The grant ",," holds nothing but empty parts, which are dropped; the empty list is written as
  // null, not as [].
  EXPECT_NE(pbtest::readFile(work / "pkg/demo/pb.host-claim").find("\"permissions\": null"),
            std::string::npos);
  // The id and app name match the claim, which leaves the zero validity as the reason for refusal.
  const auto check = pb::verifyHostClaim(keys.trusted, work / "pkg/demo", "g", "demo");
  EXPECT_EQ(check.error, "host-claim 已过期");
}

}  // namespace
