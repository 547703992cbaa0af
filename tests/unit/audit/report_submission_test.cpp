// SPDX-License-Identifier: Apache-2.0
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "router/audit/submission.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

namespace stdfs = std::filesystem;

// Checks the text manifest of a submission package and the zip that carries its members. The
// manifest test compares one whole text character for character, then clears the architectures to
// reach the fallback wording. The zip tests share a fixture whose temporary directory holds both
// the members and the archive, and they read the archive back with libarchive, so the writer is
// not judged by its own code. The time below lies half a second past 05:06:07, and the manifest
// prints whole seconds, so it shows as 05:06:07Z.
const timetext::TimePoint kNow = *timetext::parseRfc3339("2026-03-04T05:06:07.5Z");

TEST(SubmissionManifest, LineByLine) {
  InstalledApp app;
  app.ID = "demo";
  app.Name = "Demo App";
  app.Version = "1.2.0";
  // The first entry is the primary architecture and goes into every member name, as in
  // demo-arm64-1.2.0.vpk. The order is therefore part of the input: with amd64 first, the expected
  // names would change too.
  app.Architectures = {"arm64", "amd64"};
  app.FinalPerms = {"shell", "net-admin"};
  const std::string expected =
      "Proofbed Submission Package\n"
      "============================\n"
      "Application  : Demo App (demo)\n"
      "Version      : 1.2.0\n"
      "App ID       : demo\n"
      "Architecture : arm64, amd64   (primary: arm64)\n"
      "Permissions  : shell, net-admin\n"
      "GWID         : GW-1\n"
      "Host Claim   : false\n"
      "Exported At  : 2026-03-04T05:06:07Z\n"
      "Proofbed     : v0.3.1\n"
      "\n"
      "Contents:\n"
      "  demo-arm64-1.2.0.vpk                       - Proofbed package (primary arch; install to "
      "re-import)\n"
      "  demo-arm64-audit-report.html  - Human-readable audit report\n"
      "  demo-arm64-audit-report.json  - Structured audit data\n"
      "  demo-arm64-exec-trace.log        - Exec trace, recorded outside the sandbox\n"
      "  demo-arm64-network-trace.log     - Network trace: names looked up, connections made\n"
      "\n"
      "Notes:\n"
      "  - The .vpk is unsigned. Official re-signing required for appmarket release.\n"
      "  - File name follows Corvane appmarket convention: <id>-<arch>-<version>.vpk\n"
      "  - Multi-arch packages (declared arm64, amd64) still need separate .vpk files per arch\n"
      "    when officially released; the developer's sandbox only verified one arch.\n"
      "  - Audit report lists all command interceptions during sandbox runs.\n"
      "  - \"faked\" means the command was blocked but the app saw success (exit 0).\n"
      "  - \"blocked\" means the command was hard-blocked (app saw failure).\n";
  EXPECT_EQ(submissionManifest(app, "GW-1", "0.3.1", kNow), expected);

  const auto names = submissionNames(app);
  EXPECT_EQ(names.archive, "demo-arm64-1.2.0-submission.zip");

  // An empty list falls back to amd64. The descriptive label appears where the declared
  // architectures are listed, while the file names take the bare amd64.
  app.Architectures.clear();
  app.HasHostClaim = true;
  const std::string text = submissionManifest(app, "", "0.3.1", kNow);
  EXPECT_NE(
      text.find("Architecture : amd64 (auto-detected from Proofbed host)   (primary: amd64)\n"),
      std::string::npos);
  EXPECT_NE(text.find("(declared amd64 (auto-detected from Proofbed host)) still need"),
            std::string::npos);
  EXPECT_NE(text.find("Host Claim   : true\n"), std::string::npos);
  EXPECT_NE(text.find("  demo-amd64-1.2.0.vpk  "), std::string::npos);
}

class SubmissionZipTest : public ::testing::Test {
 protected:
  pbtest::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are constructed in
  // declaration order.
  const stdfs::path dir_{tmp_.path()};
};

TEST_F(SubmissionZipTest, MembersInOrderDeflatedAndReadable) {
  const std::vector<std::string> members = {"b.vpk", "a.html", "c.json", "MANIFEST.txt"};
  std::string big(200000, 'x');  // compresses well: Deflate must show
  // Each stream is a temporary that closes at the end of the statement, so the bytes are on file
  // before the zip is written. The name in front makes every member's content different, which
  // lets swapped contents show.
  for (const auto& name : members) std::ofstream(dir_ / name) << name << big;
  const std::string zipPath = (dir_ / "out.zip").string();
  ASSERT_TRUE(writeSubmissionZip(dir_.string(), members, zipPath));
  // The four members hold a little over 800000 bytes, and the limit is 40000, a twentieth of that.
  // Stored members would exceed it many times over.
  EXPECT_LT(stdfs::file_size(zipPath), 4 * 200000 / 20);

  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open_filename(a, zipPath.c_str(), 4096), ARCHIVE_OK);
  std::vector<std::string> seen;
  archive_entry* entry = nullptr;
  // The loop ends at the end of the archive and equally on a read error. The comparison of seen
  // with members afterwards catches a walk that stopped early.
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(entry);
    seen.push_back(name);
    // The buffer is sized from the entry's header, so the entry has to state its uncompressed
    // size.
    std::string data(static_cast<size_t>(archive_entry_size(entry)), '\0');
    ASSERT_EQ(archive_read_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    EXPECT_EQ(data, name + big);
  }
  archive_read_free(a);
  EXPECT_EQ(seen, members);
}

TEST_F(SubmissionZipTest, FailureSteps) {
  std::ofstream(dir_ / "a") << "a";
  const auto unreadable =
      writeSubmissionZip(dir_.string(), {"a", "missing"}, (dir_ / "o.zip").string());
  // The first member can be read and the second was not created, so the failure comes in the
  // middle of the list and the message has to name the right member.
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().step, SubmissionStep::ReadMember);
  EXPECT_TRUE(unreadable.error().message.starts_with("read missing: "))
      << unreadable.error().message;

  // Here the member is readable but the directory "no" does not exist, so the failure can be
  // pinned on creating the archive.
  const auto uncreatable =
      writeSubmissionZip(dir_.string(), {"a"}, (dir_ / "no" / "o.zip").string());
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error().step, SubmissionStep::CreateArchive);
}

}  // namespace
}  // namespace pb
