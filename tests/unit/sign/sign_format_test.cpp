// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "common/host_claim.hpp"
#include "common/integrity.hpp"
#include "common/manifest.hpp"
#include "common/manifest_writer.hpp"
#include "common/permissions.hpp"
#include "common/sha256.hpp"
#include "support/sign_test_support.hpp"

namespace {

using pbtest::TempDir;
using pbtest::writeFile;

// Pins the texts and rules that signing depends on: the manifest's serialized form, the list of
// hashed files, the manifest model with its defaults, the permission tiers and the host claim.
// Most expectations are exact bytes or an exact order, since a signature or hash over such text
// breaks when one byte moves. Files are written to a temporary directory only where collectFiles
// needs a real tree.
TEST(ManifestWriter, SortedKeysIntegrityOrderEscapesAndNumbers) {
  auto object = pb::parseManifestObject(
      R"({"version":"1.0","id":"a<b>&c","zeta":{"b":1,"a":[]},"float":3.0,"half":0.5,)"
      R"("big":1e21,"tiny":1e-7,"huge":12345678901234567890,"integrity":{"old":true},"Name":"x"})");
  ASSERT_TRUE(object) << object.error().message();
  // The integrity given here replaces the one parsed from the input, so "old" is gone from the
  // output. Its own keys keep a fixed order, while the other keys sort by byte at every level,
  // which puts "Name" before "big".
  pb::Integrity integrity;
  integrity.files.push_back({"manifest.json", "ab"});
  const std::string text = pb::serializeManifest(*object, integrity);
  // Numbers are rewritten, 3.0 as 3 and 1e21 as 1e+21, but 12345678901234567890 keeps every digit
  // although it is beyond the signed 64-bit range.
  EXPECT_EQ(text, R"({
  "Name": "x",
  "big": 1e+21,
  "float": 3,
  "half": 0.5,
  "huge": 12345678901234567890,
  "id": "a\u003cb\u003e\u0026c",
  "integrity": {
    "algorithm": "sha256",
    "signature_algorithm": "ed25519",
    "signature_file": "manifest.json.sig",
    "files": [
      {
        "path": "manifest.json",
        "sha256": "ab"
      }
    ]
  },
  "tiny": 1e-7,
  "version": "1.0",
  "zeta": {
    "a": [],
    "b": 1
  }
})");
}

TEST(ManifestWriter, RefusesWhatIsNotAnObject) {
  EXPECT_FALSE(pb::parseManifestObject("not json"));
  EXPECT_FALSE(pb::parseManifestObject("[1]"));
  // null is valid JSON, yet it is refused like any other value that is not an object.
  EXPECT_FALSE(pb::parseManifestObject("null"));
}

TEST(CollectFiles, DepthFirstByteOrderSkippingSignatureNames) {
  TempDir root;
  writeFile(root / "manifest.json", "{}");
  writeFile(root / "manifest.json.sig", "s");
  writeFile(root / "pb.host-claim", "c");
  writeFile(root / "app/pb.host-claim", "c");
  writeFile(root / "app/pb.host-claim.sig", "c");
  writeFile(root / "app/Z", "z");
  writeFile(root / "app/a", "a");
  writeFile(root / "app-b", "b");
  writeFile(root / ".hidden", "h");
  std::filesystem::create_symlink("app/a", root / "link");
  std::filesystem::create_symlink("nowhere", root / "dangling");
  std::vector<pb::FileHash> files;
  // The skipped names apply at every depth, so the claim files under app/ are left out as well.
  // The empty prefix makes the paths relative to the root.
  pb::collectFiles(root.path(), "", pb::integritySkippedNames(), files);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  // Names are sorted within each directory, and a directory is walked at its own place. Sorting
  // the full paths would put "app-b" before "app/Z", because '-' is a lower byte than '/'.
  EXPECT_EQ(paths, (std::vector<std::string>{".hidden", "app/Z", "app/a", "app-b", "dangling",
                                             "link", "manifest.json"}));
  EXPECT_EQ(files[5].sha256, pb::sha256Hex("a"));  // through the link
  EXPECT_EQ(files[4].sha256, "");                  // unreadable
}

TEST(ManifestModel, KeysIgnoreCaseAndUnknownKeys) {
  auto m =
      pb::parseManifest(R"({"ID":"demo","Version":"1.2","PORTS":[{"name":"web","Default":8080},)"
                        R"({"name":"b","default":9}],"permissions":["shell"],"whatever":{"x":1}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "demo");
  EXPECT_EQ(m->version, "1.2");
  // 8080 comes from the first port entry, not the 9 of the second, and its "Default" key matches
  // in spite of the capital.
  EXPECT_EQ(pb::manifestPort(*m), 8080);
  EXPECT_EQ(pb::primaryArchitecture(*m), "amd64");
  EXPECT_EQ(m->permissions, std::vector<std::string>{"shell"});
  // A known key with a value of the wrong type fails the parse, while an unknown key may hold
  // anything.
  EXPECT_FALSE(pb::parseManifest(R"({"version":1})"));
  EXPECT_FALSE(pb::parseManifest("{"));
}

TEST(ManifestModel, Defaults) {
  struct Case {
    const char* json;
    const char* firstEntry;
    const char* id;
    const char* name;
    bool nativeLayout;
    bool complete;
  };
  // A missing id is taken from the name, or else from the first entry, and a missing name from the
  // id. The result is true when the JSON had no id. A manifest is complete only with an id and a
  // version, which the last two rows lack in turn.
  const Case cases[] = {
      {R"({"name":"demo","version":"1"})", "pkg", "demo", "demo", true, true},
      {R"({"id":"demo","version":"1"})", "pkg", "demo", "demo", false, true},
      {R"({"version":"1"})", "pkg1", "pkg1", "pkg1", true, true},
      {R"({"id":"demo"})", "pkg", "demo", "demo", false, false},
      {R"({"version":"1"})", "", "", "", true, false},
  };
  for (const auto& c : cases) {
    auto m = pb::parseManifest(c.json);
    ASSERT_TRUE(m);
    // This call fills in *m, so it must come before the checks below, which read the filled
    // values.
    EXPECT_EQ(pb::completeManifest(*m, c.firstEntry), c.nativeLayout) << c.json;
    EXPECT_EQ(m->id, c.id) << c.json;
    EXPECT_EQ(m->name, c.name) << c.json;
    EXPECT_EQ(pb::manifestComplete(*m), c.complete) << c.json;
  }
}

TEST(PermissionTable, TiersFollowTheTable) {
  EXPECT_EQ(pb::permissionTable().size(), 15u);
  // The tier comes from the table and not from the wording: "network-host" is basic, while
  // "host-network-stack" is host.
  EXPECT_EQ(pb::permissionTier("network-host"), pb::PermissionTier::Basic);
  EXPECT_EQ(pb::permissionTier("host-network-stack"), pb::PermissionTier::Host);
  EXPECT_EQ(pb::permissionTier("net-admin"), pb::PermissionTier::Network);
  EXPECT_EQ(pb::permissionTier("Shell"), std::nullopt);
  EXPECT_EQ(pb::tierLevel(pb::PermissionTier::Host), 2);
}

TEST(HostClaimText, TimesRoundTripIncludingTheZeroTime) {
  pb::HostClaim claim;
  claim.appID = "demo";
  claim.gwid = "g";
  // Trailing zeros of the fraction are dropped on output, so .120000000 is written as .12.
  claim.issuedAt = *pb::ClaimTime::parse("2026-01-02T03:04:05.120000000Z");
  // A default ClaimTime is the zero time. It is written as the first day of year 1 and must still
  // be zero after reading back.
  claim.expiresAt = pb::ClaimTime{};
  const std::string text = pb::serializeHostClaim(claim);
  EXPECT_EQ(text, R"({
  "schema": 1,
  "type": "host-claim",
  "app_id": "demo",
  "gwid": "g",
  "permissions": null,
  "issued_at": "2026-01-02T03:04:05.12Z",
  "expires_at": "0001-01-01T00:00:00Z",
  "signed_by": "pb-host"
})");
  auto back = pb::parseHostClaim(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->expiresAt.isZero());
  EXPECT_EQ(back->issuedAt, claim.issuedAt);
  // Offsets are converted to UTC: 11:04:05 at +08:00 becomes 03:04:05Z.
  EXPECT_EQ(pb::ClaimTime::parse("2026-01-02T11:04:05+08:00")->text(), "2026-01-02T03:04:05Z");
  // A long id keeps its first eight and last four characters. The twelve-character one below is
  // shown whole.
  EXPECT_EQ(pb::displayID("0123456789abcdef0123456789abcdef"), "01234567…cdef");
  EXPECT_EQ(pb::displayID("0123456789ab"), "0123456789ab");
}

}  // namespace
