// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/fs.hpp"
#include "router/audit/report.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own temporary tree with the data directory of one app, where the log
// generations are written and read back.
class ReportDocumentTest : public ::testing::Test {
 protected:
  // The directory must exist before writeLog, since opening an output file stream does not create
  // missing directories.
  void SetUp() override { stdfs::create_directories(root_ / "apps" / "demo" / "data"); }

  std::string dataDir() const { return (root_ / "apps" / "demo" / "data").string(); }
  // Replaces the whole file on each call. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before a report is built.
  void writeLog(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "apps" / "demo" / "data" / name) << text;
  }

  static InstalledApp app() {
    InstalledApp a;
    a.ID = "demo";
    a.Name = "Demo";
    a.Version = "1.0.0";
    a.State = kStateRunning;
    a.FinalPerms = {"shell"};
    return a;
  }

  // The fraction .89 is there to show that generated_at drops it: the report says 05:06:07Z and
  // does not round up to 08.
  const timetext::TimePoint kNow = *timetext::parseRfc3339("2026-03-04T05:06:07.89Z");
  // Must stay above root_. Members are initialized in the order of their declaration, and root_
  // takes its path from this one.
  pbtest::TempDir tmp_;
  const stdfs::path root_{tmp_.path()};
};

// Six records survive from the two files: one from the old generation and t1 to t5 from the
// current one. The plain text line, the blank lines and t6, whose args is a string and not a list,
// are dropped without failing the report.
TEST_F(ReportDocumentTest, GenerationsCountsAndDroppedLines) {
  writeLog(
      "pb-audit.log.old",
      R"({"app":"demo","args":["a"],"caps":["CHOWN"],"cmd":"/s.sh","launcher":"ip","name":"demo",)"
      R"("perms":null,"reason":"sandbox application start","result":"granted","tested_level":2,)"
      R"("ts":"2026-01-01T00:00:00Z","type":"start"})"
      "\n");
  writeLog("pb-audit.log",
           "plain text, not a record\n"
           R"({"ts":"t1","cmd":"iptables","args":["-L"],"result":"faked","reason":"r"})"
           "\n"
           "\n   \n"
           R"({"ts":"t2","cmd":"iptables","args":[],"result":"executed","reason":"r"})"
           "\n"
           R"({"ts":"t3","cmd":"mkfs","args":["/dev/x"],"result":"blocked","reason":"r","exit":1})"
           "\n"
           R"({"ts":"t4","cmd":"mkfs","args":[],"result":"timeout","reason":"r","exit":124})"
           "\n"
           R"({"ts":"t5","cmd":"ip","args":[],"result":"other","reason":"r"})"
           "\n"
           R"({"ts":"t6","cmd":"ip","args":"not a list","result":"faked","reason":"r"})"
           "\n");

  // The model is empty, and the device object checked below has no key for it.
  const auto report = buildAuditReport(app(), dataDir(), {"G1", "fw", ""}, kNow);
  const auto doc = reportDocument(report);

  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "app", "audit_divergence", "cmd_distribution", "device", "exec_trace",
                "exec_trace_left_out", "exec_trace_omissions", "generated_at", "host_commands",
                "level_assessment", "network", "operator_records_left_out", "record_count",
                "records", "records_left_out", "stats", "terminal_commands"}));
  // The lists of findings are empty arrays, but exec_trace is null. No trace was given here, and
  // that must stay distinct from a trace with no entries.
  EXPECT_EQ(json::compact(doc["audit_divergence"]), "[]");
  EXPECT_EQ(json::compact(doc["terminal_commands"]), "[]");
  EXPECT_TRUE(doc["exec_trace"].is_null());
  EXPECT_EQ(doc["generated_at"], "2026-03-04T05:06:07Z");
  EXPECT_EQ(json::compact(doc["device"]), R"({"gwid":"G1","firmware":"fw"})");
  EXPECT_EQ(doc["record_count"], 6);
  // The two under "other" are t4, a timeout, and t5, an unknown result. The distribution by
  // command is counted in another way: there the timeout of mkfs keeps its own name.
  EXPECT_EQ(json::compact(doc["stats"]),
            R"({"blocked":1,"executed":1,"faked":1,"granted":1,"other":2})");
  EXPECT_EQ(json::compact(doc["cmd_distribution"]),
            R"({"/s.sh":{"granted":1},"ip":{"other":1},"iptables":{"executed":1,"faked":1},)"
            R"("mkfs":{"blocked":1,"timeout":1}})");
  // Oldest generation first; the start record keeps caps and level but not a null perms.
  EXPECT_EQ(
      json::compact(doc["records"][0]),
      R"({"ts":"2026-01-01T00:00:00Z","cmd":"/s.sh","args":["a"],"result":"granted",)"
      R"("reason":"sandbox application start","exit":0,"type":"start","caps":["CHOWN"],"tested_level":2})");
  // A plain shim record has no type, caps or tested_level keys. Its exit is written as 0 although
  // the log line has none.
  EXPECT_EQ(json::compact(doc["records"][1]),
            R"({"ts":"t1","cmd":"iptables","args":["-L"],"result":"faked","reason":"r","exit":0})");
  EXPECT_EQ(doc["level_assessment"]["status"], "PARTIAL");
  EXPECT_EQ(doc["app"]["id"], "demo");
}

// An empty log still makes a full document. The five counters are present as zeros and the
// distribution is an empty object, but records is null and not an empty array.
TEST_F(ReportDocumentTest, EmptyLogGivesNullRecordsAndZeroStats) {
  const auto doc = reportDocument(buildAuditReport(app(), dataDir(), {}, kNow));
  EXPECT_TRUE(doc["records"].is_null());
  EXPECT_EQ(doc["record_count"], 0);
  EXPECT_EQ(json::compact(doc["stats"]),
            R"({"blocked":0,"executed":0,"faked":0,"granted":0,"other":0})");
  EXPECT_EQ(json::compact(doc["cmd_distribution"]), "{}");
  EXPECT_EQ(doc["level_assessment"]["status"], "UNKNOWN");
}

TEST_F(ReportDocumentTest, ReadsAtMostTheLastPiecesOfEachGeneration) {
  // 6000 lines end in a line feed: the last 5000 pieces are 4999 lines and
  // the empty piece after the final line feed.
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    text += R"({"ts":"n)" + std::to_string(i) +
            R"(","cmd":"c","args":[],"result":"executed","reason":"r"})"
            "\n";
  }
  // The same text goes into both generations, so the result shows that the limit applies to each
  // file and not to the sum.
  writeLog("pb-audit.log.old", text);
  writeLog("pb-audit.log", text);
  const auto report = buildAuditReport(app(), dataDir(), {}, kNow);
  // Must be an ASSERT, since the checks below index up to position 4999. The count is 4999 per
  // file, 9998 together.
  ASSERT_EQ(report.records.size(), 2u * 4999);
  // And the report says how many older records it left out.
  EXPECT_EQ(report.recordsLeftOut, 2u * 1001);
  // Numbers 0 to 1000 were left out, which are the 1001 per file counted above. Position 4998 ends
  // the old generation and 4999 starts the current one again at n1001.
  EXPECT_EQ(report.records.front().ts, "n1001");
  EXPECT_EQ(report.records[4998].ts, "n5999");
  EXPECT_EQ(report.records[4999].ts, "n1001");
  EXPECT_EQ(report.records.back().ts, "n5999");
}

// The target is inside the temporary tree and holds a line shaped like a record. The empty result
// therefore comes from the log being a link and not from a lack of content.
TEST_F(ReportDocumentTest, LinkedLogGenerationReadsAsEmpty) {
  std::ofstream(root_ / "secret") << R"({"cmd":"leak","result":"faked"})"
                                     "\n";
  stdfs::create_symlink(root_ / "secret", root_ / "apps" / "demo" / "data" / "pb-audit.log");
  EXPECT_TRUE(buildAuditReport(app(), dataDir(), {}, kNow).records.empty());
}

TEST_F(ReportDocumentTest, FilesForTheBundle) {
  // The app has to be put into the registry first, because the report generator looks it up by id.
  Registry registry((root_ / "apps").string());
  registry.put(app());
  writeLog("pb-audit.log", R"({"ts":"t1","cmd":"reboot","args":[],"result":"faked","reason":"r"})"
                           "\n");
  // The release file and the root directory do not exist, so the GWID can come from the setting
  // alone. The blanks and the line feed around it must be trimmed for the check on "GW-ENV" to
  // hold.
  const ReportSources sources{.registry = registry,
                              .routerVersion = "9.9",
                              .gwidSetting = "  GW-ENV \n",
                              .releasePath = (root_ / "no-release").string(),
                              .rootfs = (root_ / "no-rootfs").string()};
  const std::string html = (root_ / "r.html").string();
  const std::string jsonPath = (root_ / "r.json").string();
  ASSERT_TRUE(generateAuditReportFiles(sources, "demo", html, jsonPath));
  const std::string text = *fs::readFile(jsonPath);
  // Pins the layout of the file: an indent of two spaces, app as the first key, and no line feed
  // at the end.
  EXPECT_TRUE(text.starts_with("{\n  \"app\": {\n    \"id\": \"demo\""));
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"gwid\": \"GW-ENV\""), std::string::npos);
  EXPECT_NE(fs::readFile(html)->find("由 Proofbed v9.9 生成"), std::string::npos);
  // This is mode 0644: the owner may write, others may read. The mask keeps the nine permission
  // bits and leaves out the special ones.
  EXPECT_EQ(stdfs::status(jsonPath).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                stdfs::perms::others_read);

  const auto missing = generateAuditReportFiles(sources, "nope", html, jsonPath);
  // The error may be read only once the call is known to have failed, so this check stops the test
  // otherwise.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "app not found");
}

TEST(DeviceReportInfo, ReleaseFileReading) {
  struct Case {
    std::string release;
    std::string setting;
    std::string gwid, firmware, model;
  };
  // VERSTRING wins over VERSION. A VERSION_TYPE line that is present but empty still adds the
  // dash, "3.1.0-", while a missing one gives plain "3.1". The last GWID line counts, and a key
  // with blanks before the equals sign is not recognized. A setting of blanks falls back to the
  // file. Lines split at the first equals sign, so "q=1" stays whole, and repeated quotes and a
  // carriage return at the ends are removed.
  const std::vector<Case> cases = {
      {"GWID=abc\nVERSION=\"3.1.0\"\nVERSION_TYPE=\nMODELTYPE=CX-1\n", "", "abc", "3.1.0-", "CX-1"},
      {"VERSION=3.1\nVERSION_TYPE=beta\nVERSTRING=\"3.1 beta 7\"\n", "", "", "3.1 beta 7", ""},
      {"VERSION=3.1\n", "", "", "3.1", ""},
      {"GWID=file\nGWID=later\nno equals sign\nGWID  = spaced\n", "", "later", "", ""},
      {"GWID=file\n", "  env-id\t", "env-id", "", ""},
      {"GWID=file\n", "   ", "file", "", ""},
      {"GWID= \"q=1\" \nVERSION=\"\"x\"\"\r\n", "", "q=1", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    const auto info = deviceReportInfoFrom(c.release, c.setting);
    EXPECT_EQ(info.gwid, c.gwid);
    EXPECT_EQ(info.firmware, c.firmware);
    EXPECT_EQ(info.model, c.model);
  }
  // A release file that cannot be read is no error: the setting still gives the GWID, and the
  // firmware stays empty.
  const auto missing = currentDeviceReportInfo("from-env", "/nonexistent/release");
  EXPECT_EQ(missing.gwid, "from-env");
  EXPECT_EQ(missing.firmware, "");
}

// A busy app cannot push the operator's or the host run's execs out of the list.
TEST(ReportTrace, NewestEntriesOfEachSource) {
  // The pid serves as the label by which the kept entries are recognized below. The time is the
  // same for each, so position in the list decides what is newest.
  const auto entry = [](const char* source, long long pid) {
    return ExecTraceRecord{.time = "t", .pid = pid, .source = source};
  };
  const std::vector<ExecTraceRecord> trace = {entry("terminal", 1), entry("app", 2),
                                              entry("terminal", 3), entry("app", 4),
                                              entry("app", 5),      entry("host", 6)};
  std::vector<long long> kept;
  for (const auto& e : newestPerSource(trace, 2)) kept.push_back(e.pid);
  // With two per source, the app's entries 2, 4 and 5 lose the oldest, 2. The terminal keeps 1 and
  // 3, and the host keeps 6. The order of the trace is preserved and not grouped by source.
  EXPECT_EQ(kept, (std::vector<long long>{1, 3, 4, 5, 6}));
  EXPECT_TRUE(newestPerSource(trace, 0).empty());
}

}  // namespace
}  // namespace pb
