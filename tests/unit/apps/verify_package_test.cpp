// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "common/host_claim.hpp"
#include "common/keys.hpp"
#include "router/apps/verify.hpp"
#include "support/sign_test_support.hpp"

namespace {

using pbtest::TempDir;
using pbtest::writeFile;

// Keys dir with the publisher's SPKI PEM and the host key's SPKI PEM.
struct Trust {
  TempDir dir;
  pb::TrustedKeys keys;
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow. The second path does not exist, so the publisher key comes from the keys directory.
  Trust() {
    writeFile(dir / "keys/corvane-official.pub", pbtest::publicPem(pbtest::publisherKey()));
    writeFile(dir / "keys/pb-host.pub", pbtest::publicPem(pbtest::hostKey()));
    auto loaded = pb::loadTrustedKeys(dir / "keys", dir / "absent.pem");
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    keys = *loaded;
  }
};

// Writes the device's release file, from which localGWID reads the GWID, and returns its path.
std::string writeRelease(const TempDir& dir, const std::string& text) {
  writeFile(dir / "release", text);
  return dir / "release";
}

TEST(LoadTrustedKeys, MissingPublisherKeyNamesTheReadError) {
  TempDir dir;
  // The host key is in place, so the missing publisher key is the sole cause of failure.
  writeFile(dir / "keys/pb-host.pub", pbtest::rawPublic(pbtest::hostKey()));
  auto keys = pb::loadTrustedKeys(dir / "keys", dir / "no-such.pem");
  ASSERT_FALSE(keys);
  // Neither publisher file exists, and the error names the one in the keys directory, not the
  // firmware path.
  EXPECT_EQ(keys.error().message(), "load Corvane official pubkey: open " + (dir / "keys") +
                                        "/corvane-official.pub: no such file or directory");
}

TEST(LoadTrustedKeys, FirmwarePathWinsOverKeysDir) {
  TempDir dir;
  // The keys dir copy is garbage: it must not be read when the firmware file exists.
  writeFile(dir / "keys/corvane-official.pub", "garbage");
  writeFile(dir / "firmware.pem", pbtest::publicPem(pbtest::publisherKey()));
  writeFile(dir / "keys/pb-host.pub", pbtest::rawPublic(pbtest::hostKey()));
  auto keys = pb::loadTrustedKeys(dir / "keys", dir / "firmware.pem");
  ASSERT_TRUE(keys) << keys.error().message();
  // The signature verifies only with the matching public key, which proves that the firmware file
  // was the one loaded.
  EXPECT_TRUE(
      pb::verifyRSASHA256(keys->publisher, "m", pbtest::rsaSign(pbtest::publisherKey(), "m")));
}

TEST(LoadTrustedKeys, KeyFileForms) {
  std::string hex;
  // The loop variable is unsigned because a byte above 0x7f in a signed char would be formatted as
  // a negative number.
  for (unsigned char c : pbtest::rawPublic(pbtest::hostKey())) hex += fmt::format("{:02x}", c);
  struct Case {
    const char* what;
    std::string publisher;
    std::string host;
    std::string error;  // empty: accepted
  };
  // The prefix of each error tells which of the two keys was refused. A readable key of the wrong
  // type and text in no accepted form get different endings, as the RSA and hex host keys show.
  const Case cases[] = {
      {"raw 32-byte host key", pbtest::publicPem(pbtest::publisherKey()),
       pbtest::rawPublic(pbtest::hostKey()), ""},
      {"hex host key", pbtest::publicPem(pbtest::publisherKey()), hex,
       "load PB_HOST pubkey: not Ed25519 pubkey"},
      {"RSA as host key", pbtest::publicPem(pbtest::publisherKey()),
       pbtest::publicPem(pbtest::publisherKey()), "load PB_HOST pubkey: not Ed25519"},
      {"Ed25519 as publisher", pbtest::publicPem(pbtest::hostKey()),
       pbtest::rawPublic(pbtest::hostKey()), "load Corvane official pubkey: not RSA"},
      {"publisher not PEM", "just text", pbtest::rawPublic(pbtest::hostKey()),
       "load Corvane official pubkey: not PEM"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps key files of the case before out of the way.
    TempDir dir;
    writeFile(dir / "keys/corvane-official.pub", c.publisher);
    writeFile(dir / "keys/pb-host.pub", c.host);
    auto keys = pb::loadTrustedKeys(dir / "keys", dir / "absent.pem");
    if (c.error.empty()) {
      EXPECT_TRUE(keys) << c.what << ": " << keys.error().message();
    } else {
      ASSERT_FALSE(keys) << c.what;
      EXPECT_EQ(keys.error().message(), c.error) << c.what;
    }
  }
}

// The publisher key may also come in the older "RSA PUBLIC KEY" form, which holds the bare RSA key
// without the algorithm header of SPKI.
TEST(LoadTrustedKeys, PublisherKeyAsPkcs1IsAccepted) {
  TempDir dir;
  const std::string pkcs1 = pbtest::pem([](BIO* b) {
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, so it has to be released with
    // OPENSSL_free below.
    const int len = i2d_PublicKey(pbtest::publisherKey().get(), &der);  // RSAPublicKey
    PEM_write_bio(b, "RSA PUBLIC KEY", "", der, len);
    OPENSSL_free(der);
  });
  writeFile(dir / "keys/corvane-official.pub", pkcs1);
  writeFile(dir / "keys/pb-host.pub", pbtest::rawPublic(pbtest::hostKey()));
  auto keys = pb::loadTrustedKeys(dir / "keys", dir / "absent.pem");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_TRUE(
      pb::verifyRSASHA256(keys->publisher, "m", pbtest::rsaSign(pbtest::publisherKey(), "m")));
}

TEST(LocalGWID, ReadsTheFirstUsableLine) {
  struct Case {
    std::string release;
    std::string want;  // "!" + error text for failures
  };
  // A carriage return at the line end is dropped, but blanks in the value stay. The name must
  // match in case and start the line, so neither "gwid=" nor "XGWID=" counts.
  const Case cases[] = {
      {"NAME=x\r\nGWID=abc\r\nVERSION=1\n", "abc"},
      {"GWID=\nGWID=def", "def"},       // GWID= alone is skipped; no final newline
      {"GWID= spaced \n", " spaced "},  // untrimmed
      {"gwid=abc\nXGWID=abc\n", "!GWID not found"},
      {"", "!GWID not found"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    setenv("PB_GWID", "from-env", 1);  // never consulted here
    auto gwid = pb::localGWID(writeRelease(dir, c.release));
    unsetenv("PB_GWID");
    // Splits the table into failures, whose text follows the "!", and values to be returned as
    // they stand.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(gwid) << c.release;
      EXPECT_EQ(gwid.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(gwid) << c.release;
      EXPECT_EQ(*gwid, c.want);
    }
  }
  TempDir dir;
  auto missing = pb::localGWID(dir / "none");
  ASSERT_FALSE(missing);
  // A file that cannot be read gives the read error, distinct from "GWID not found" for one that
  // was read.
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos);
}

// Holds an unsigned package for app "demo" and a release file with a known GWID. The package and
// the release file have separate directories, and tests change either between calls.
class VerifyPackageTest : public ::testing::Test {
 protected:
  Trust trust;
  TempDir pkg;
  TempDir etc;
  pb::VerifyOptions options;

  void SetUp() override {
    writeFile(pkg / "manifest.json", "{\n  \"id\": \"demo\",\n  \"version\": \"1.0\"\n}");
    options.releasePath = writeRelease(etc, "GWID=0123456789abcdef0123\n");
  }
  // Requests no permissions. The package is read anew on each call, so a test can alter a file and
  // verify again.
  pb::VerifyResult verify() {
    return pb::VerifyPackage(trust.keys, pkg.path(), "demo", {}, options);
  }
};

TEST_F(VerifyPackageTest, SignatureStatus) {
  auto result = verify();
  EXPECT_EQ(result.ManifestSignatureStatus, "unsigned");
  // A missing signature does not make the package fail; it is just reported in the status.
  EXPECT_TRUE(result.OK);

  const std::string manifest = pbtest::readFile(pkg / "manifest.json");
  // Signs the bytes read back from the file, not the parsed JSON.
  writeFile(pkg / "manifest.json.sig", pbtest::rsaSign(pbtest::publisherKey(), manifest));
  result = verify();
  EXPECT_EQ(result.ManifestSignatureStatus, "valid");
  EXPECT_EQ(result.ManifestSignatureError, "");

  // Only white space changes: the bytes are what is signed.
  writeFile(pkg / "manifest.json", "{\n    \"id\": \"demo\",\n    \"version\": \"1.0\"\n}");
  // The signature file is still the one made for the old text.
  result = verify();
  EXPECT_EQ(result.ManifestSignatureStatus, "invalid");
  EXPECT_FALSE(result.ManifestSignatureError.empty());

  // A developer's Ed25519 signature is never a publisher signature.
  const std::string current = pbtest::readFile(pkg / "manifest.json");
  // This signature matches the current bytes, so the refusal comes from the kind of key and not
  // from stale content.
  writeFile(pkg / "manifest.json.sig", *pb::signEd25519(pbtest::hostKey(), current));
  result = verify();
  EXPECT_EQ(result.ManifestSignatureStatus, "invalid");
  EXPECT_FALSE(result.ManifestSignatureError.empty());
  // Even an invalid manifest signature leaves OK true, so a caller who cares must look at the
  // status.
  EXPECT_TRUE(result.OK);
}

TEST_F(VerifyPackageTest, GrantsTheWholeTableWhateverIsRequested) {
  auto result =
      pb::VerifyPackage(trust.keys, pkg.path(), "demo", {"shell", "no-such-thing"}, options);
  // Two permissions were requested and 15 are granted. The unknown name is neither an error nor
  // listed as unmet.
  EXPECT_EQ(result.FinalPermissions.size(), 15u);
  EXPECT_TRUE(result.UnmetPermissions.empty());
  EXPECT_TRUE(result.Errors.empty());
  EXPECT_FALSE(result.HasHostClaim);
}

// A claim signed with the test host key, written into the package.
pb::HostClaim claimFor(const std::string& app, const std::string& gwid,
                       std::vector<std::string> permissions) {
  pb::HostClaim claim;
  claim.appID = app;
  claim.gwid = gwid;
  claim.permissions = std::move(permissions);
  claim.issuedAt = pb::ClaimTime::now();
  // 3600 seconds times 1000000000 nanoseconds is one hour. The LL suffix makes the product 64-bit,
  // as it does not fit in 32 bits.
  claim.expiresAt = claim.issuedAt.plus(3600LL * 1000000000);
  return claim;
}

// Signs exactly the text it writes. With sign false it leaves an existing signature file alone, so
// a caller reusing the package must remove that first.
void install(const TempDir& pkg, const std::string& text, bool sign = true) {
  writeFile(pkg / "pb.host-claim", text);
  if (sign) writeFile(pkg / "pb.host-claim.sig", *pb::signEd25519(pbtest::hostKey(), text));
}

// The claim carries the GWID from the fixture's release file, and its permissions come back in the
// order they were given.
TEST_F(VerifyPackageTest, AcceptedClaim) {
  install(pkg, pb::serializeHostClaim(claimFor("demo", "0123456789abcdef0123",
                                               {"modify-system-files", "bind-host-fs"})));
  auto result = verify();
  ASSERT_TRUE(result.HasHostClaim) << (result.Errors.empty() ? "" : result.Errors[0]);
  EXPECT_EQ(result.HostClaim->permissions,
            (std::vector<std::string>{"modify-system-files", "bind-host-fs"}));
  EXPECT_TRUE(result.Errors.empty());
}

TEST_F(VerifyPackageTest, RefusedClaimsGiveOneMessage) {
  const std::string device = "0123456789abcdef0123";
  // One reading of the clock serves both the expiry times and the check below, so the cases at the
  // boundary do not depend on how fast the test runs.
  const auto now = pb::ClaimTime::now();
  auto expired = claimFor("demo", device, {});
  // One step before now is already expired, while an expiry equal to now still passes.
  expired.expiresAt = now.plus(-1);
  auto atInstant = claimFor("demo", device, {});
  atInstant.expiresAt = now;
  auto neverExpires = claimFor("demo", device, {});
  // A zero time stands for no expiry and is accepted, like a claim without the field.
  neverExpires.expiresAt = pb::ClaimTime{};

  struct Case {
    const char* what;
    std::string text;
    bool sign;
    std::string error;  // empty: accepted
  };
  // Messages shorten a long GWID to its first eight and last four characters, so
  // 0123456789abcdef0124 shows as 01234567…0124. One permission outside the host tier refuses the
  // whole claim, even next to a valid one.
  const Case cases[] = {
      {"foreign device", pb::serializeHostClaim(claimFor("demo", "0123456789abcdef0124", {})), true,
       "host-claim gwid=01234567…0124 与本机 gwid=01234567…0123 不匹配"},
      {"other app", pb::serializeHostClaim(claimFor("other", device, {})), true,
       "host-claim app_id=other 与本应用 id=demo 不匹配"},
      {"unsigned", pb::serializeHostClaim(claimFor("demo", device, {})), false,
       "missing pb.host-claim.sig"},
      {"expired", pb::serializeHostClaim(expired), true, "host-claim 已过期"},
      {"expires this instant", pb::serializeHostClaim(atInstant), true, ""},
      {"zero expiry", pb::serializeHostClaim(neverExpires), true, ""},
      {"no expires_at", "{\"app_id\":\"demo\",\"gwid\":\"" + device + "\"}", true, ""},
      {"basic permission",
       pb::serializeHostClaim(claimFor("demo", device, {"bind-host-fs", "shell"})), true,
       "host-claim 包含非法权限 shell（只能 host 档）"},
      {"network permission", pb::serializeHostClaim(claimFor("demo", device, {"net-admin"})), true,
       "host-claim 包含非法权限 net-admin（只能 host 档）"},
      {"unknown permission", pb::serializeHostClaim(claimFor("demo", device, {"root"})), true,
       "host-claim 包含非法权限 root（只能 host 档）"},
      {"not JSON", "not json", true, "parse host-claim: "},
  };
  for (const auto& c : cases) {
    // Needed for the unsigned case, which would otherwise find the signature of the case before.
    // Removing a file that is not there is no error.
    std::filesystem::remove(pkg / "pb.host-claim.sig");
    install(pkg, c.text, c.sign);
    // Calls the claim check directly, because verify() offers no way to pass the time.
    const auto check = pb::verifyHostClaim(trust.keys, pkg.path(), device, "demo", now);
    if (c.error.empty()) {
      EXPECT_TRUE(check.claim) << c.what << ": " << check.error;
    } else {
      EXPECT_FALSE(check.claim) << c.what;
      // Compares the beginning only, since the JSON parser's own message follows the "parse
      // host-claim: " prefix.
      EXPECT_TRUE(check.error.starts_with(c.error)) << c.what << ": " << check.error;
    }
  }
}

TEST_F(VerifyPackageTest, TamperedOrShortSignatureFails) {
  const std::string text = pb::serializeHostClaim(claimFor("demo", "0123456789abcdef0123", {}));
  install(pkg, text);
  // The added blank leaves the JSON's meaning unchanged but not its bytes, and the signature
  // covers the bytes.
  writeFile(pkg / "pb.host-claim", text + " ");
  EXPECT_EQ(verify().Errors, std::vector<std::string>{"host-claim 验签失败"});
  install(pkg, text);
  // An Ed25519 signature has 64 bytes; one byte less gives the same message as a wrong signature.
  writeFile(pkg / "pb.host-claim.sig", pbtest::readFile(pkg / "pb.host-claim.sig").substr(0, 63));
  EXPECT_EQ(verify().Errors, std::vector<std::string>{"host-claim 验签失败"});
}

// Without a release file the device's GWID is unknown, and a claim naming some device is then
// refused, not let through. The short "abc" is shown whole.
TEST_F(VerifyPackageTest, UnknownDeviceShowsAsUnknown) {
  options.releasePath = etc / "absent";
  install(pkg, pb::serializeHostClaim(claimFor("demo", "abc", {})));
  EXPECT_EQ(verify().Errors,
            std::vector<std::string>{"host-claim gwid=abc 与本机 gwid=(unknown) 不匹配"});
}

}  // namespace
