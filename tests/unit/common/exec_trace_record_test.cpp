// SPDX-License-Identifier: Apache-2.0
#include "common/exec_trace_record.hpp"

#include <gtest/gtest.h>

namespace pb {
namespace {

// Checks the one-line JSON form of exec trace records, the limit on kept arguments and the totals
// of a generation. This helper and the three after it build records that differ in a few fields;
// the tests encode and parse them, or hand them to summarizeGeneration. Cut records and whole ones
// are both matched against a command through argumentsMatch. Lines of an older form have to stay
// readable, so their fields are tested from literal text.
ExecTraceRecord exec(std::string source, long long session, std::string exe) {
  return {.time = "2026-03-04T13:00:01.123456789+08:00",
          .pid = 12,
          .ppid = 11,
          .uid = 1003,
          .exe = std::move(exe),
          .path = "/usr/sbin/ip",
          .argv = {"ip", "link"},
          .source = std::move(source),
          .session = session};
}

// The empty exe stands for an exec that ran no program and is written as null in the line.
ExecTraceRecord failed() {
  ExecTraceRecord e = exec("app", 3, "");
  e.failed = "no such file or directory";
  return e;
}

// The limit of 1 << 20 bytes appears as 1048576 in the encoded line.
ExecTraceRecord cut() {
  ExecTraceRecord e = exec("app", 3, "/usr/bin/busybox");
  e.cut = ArgumentCut{.argc = 9, .bytes = 1 << 20, .restSha256 = "ab12"};
  return e;
}

// Fields of a single exec, such as pid and argv, keep their defaults, since the record speaks for
// many execs.
ExecTraceRecord folded(long long session, std::vector<FoldedExecs> programs) {
  return {.kind = ExecTraceRecord::Kind::Folded,
          .time = "2026-03-04T05:00:09Z",
          .source = "app",
          .session = session,
          .folded = std::move(programs)};
}

// What the tracer writes, the router reads back unchanged.
TEST(ExecTraceRecord, RoundTrip) {
  const struct {
    const char* what;
    ExecTraceRecord record;
    const char* fragment;  // how a field of it reads in the line
  } cases[] = {
      {"the app's exec", exec("app", 0, "/usr/bin/busybox"), R"("source":"app")"},
      {"a terminal session's exec", exec("terminal", 4321, "/usr/bin/busybox"),
       R"("source":"terminal","session":4321)"},
      {"a host run's exec", exec("host", 77, "/usr/bin/busybox"), R"("source":"host")"},
      {"an exec that failed", failed(),
       R"("exe":null,"path":"/usr/sbin/ip","argv":["ip","link"],"failed":"no such file or directory")"},
      {"arguments cut short", cut(),
       R"("argv_cut":{"argc":9,"bytes":1048576,"rest_sha256":"ab12"})"},
      {"a generation's first line", generationRecord("2026-03-04T05:00:00Z", "host", 4, 900, 12),
       R"("source":"host","generation":4,"earlier_records":900,"earlier_folded":12})"},
      {"a session's folded execs", folded(7, {{"/bin/true", 1204, 12 << 20}}),
       R"("folded":[{"program":"/bin/true","execs":1204,"arg_bytes":12582912}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = encodeExecTraceRecord(c.record);
    // The fragment pins the spelling of the line. The round trip alone would still pass if writer
    // and reader changed a field name together.
    EXPECT_NE(line.find(c.fragment), std::string::npos) << line;
    const auto parsed = parseExecTraceRecord(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(*parsed, c.record);
  }
}

TEST(ExecTraceRecord, ReadsOlderLinesAndRefusesOthers) {
  const auto older = parseExecTraceRecord(
      R"({"time":"2026-03-04T13:00:01Z","pid":5,"ppid":1,"uid":1003,"exe":"/bin/x","path":"/bin/x","argv":["x"]})");
  ASSERT_TRUE(older);
  // The line names no source, and such a line counts as the app's.
  EXPECT_EQ(older->source, kTraceSourceApp);
  EXPECT_EQ(older->exe, "/bin/x");
  // Execs once let through uncounted by program are still counted.
  const auto notRecorded =
      parseExecTraceRecord(R"({"time":"2026-03-04T13:00:02Z","not_recorded":9,"note":"…"})");
  ASSERT_TRUE(notRecorded);
  // The old count of nine has no program names, yet it is read as a folded record, so totals still
  // include it.
  EXPECT_EQ(notRecorded->kind, ExecTraceRecord::Kind::Folded);
  EXPECT_EQ(notRecorded->foldedExecs(), 9u);

  // In turn: nothing, text that is not JSON, a record without a time, a source that is not known,
  // and a negative generation.
  for (const char* line :
       {"", "not json", R"({"pid":5})", R"({"time":"2026-03-04T13:00:01Z","source":"elsewhere"})",
        R"({"time":"2026-03-04T13:00:01Z","generation":-1})"}) {
    EXPECT_FALSE(parseExecTraceRecord(line)) << line;
  }
}

// An argument area is kept to its first bytes; the record says how much
// there was, and a command matches it as far as it was kept.
TEST(ExecTraceRecord, ArgumentsKeptToTheLimit) {
  const std::string longArg(kExecTraceArgBytes * 3, 'x');
  const struct {
    const char* what;
    // Arguments lie one after another, each ended by a NUL. The literals need an explicit length,
    // because a string built from a plain one would stop at the first NUL.
    std::string area;
    // In the cut case "true" and its NUL use 5 bytes of the limit, which leaves the limit less 5
    // for the long argument.
    std::vector<std::string> kept;
    bool isCut;
  } cases[] = {
      {"a short area, whole", std::string("ip\0link\0", 8), {"ip", "link"}, false},
      {"an empty argument", std::string("ip\0\0", 4), {"ip", ""}, false},
      {"exactly at the limit",
       std::string(kExecTraceArgBytes - 1, 'a') + '\0',
       {std::string(kExecTraceArgBytes - 1, 'a')},
       false},
      {"one long argument, cut inside it",
       "true" + std::string(1, '\0') + longArg + '\0',
       {"true", std::string(kExecTraceArgBytes - 5, 'x')},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExecTraceRecord record;
    // Each argument ends with one NUL, so counting them gives the number of arguments, empty ones
    // included.
    const auto argc = static_cast<uint64_t>(std::count(c.area.begin(), c.area.end(), '\0'));
    setArguments(record, c.area, c.area.size(), argc, "digest");
    EXPECT_EQ(record.argv, c.kept);
    // Fatal on a mismatch, because the lines below read through the optional.
    ASSERT_EQ(record.cut.has_value(), c.isCut);
    if (c.isCut) {
      EXPECT_EQ(record.cut->bytes, c.area.size());
      EXPECT_EQ(record.cut->argc, 2u);
      EXPECT_EQ(record.cut->restSha256, "digest");
      // The 1 leaves out the command's own name. The long argument matches on the part that was
      // kept, although the record holds less than a third of it.
      EXPECT_TRUE(argumentsMatch(record, 1, {longArg}));
      EXPECT_FALSE(argumentsMatch(record, 1, {"y" + longArg}));
      // The record counts two arguments in all, so a third one cannot belong to it.
      EXPECT_FALSE(argumentsMatch(record, 1, {longArg, "more"}));
    } else {
      EXPECT_TRUE(argumentsMatch(record, 1, {c.kept.begin() + 1, c.kept.end()}));
      EXPECT_FALSE(argumentsMatch(record, 1, {"other"}));
    }
  }
}

// A generation counts its records and, of each session, the last of its
// running totals.
TEST(ExecTraceRecord, GenerationSummary) {
  // The first folded record of session 7 is replaced by its later one, not added to it. /bin/true
  // then has 4 execs from session 7 and 5 from session 8, making 9; with 6 for /bin/sh and 1 for
  // /bin/false the total is 16.
  const auto summary = summarizeGeneration({
      generationRecord("t0", "app", 3, 10, 2),
      exec("app", 7, "/bin/a"),
      failed(),
      folded(7, {{"/bin/true", 1, 10}}),
      folded(8, {{"/bin/true", 5, 50}, {"/bin/false", 1, 1}}),
      folded(7, {{"/bin/true", 4, 40}, {"/bin/sh", 6, 60}}),
  });
  ASSERT_TRUE(summary.header);
  EXPECT_EQ(summary.header->generation, 3u);
  // The plain exec and the failed one count; the header and the folded records do not.
  EXPECT_EQ(summary.records, 2u);
  EXPECT_EQ(summary.foldedExecs, 16u);
  EXPECT_EQ(summary.foldedArgBytes, 151u);
  // Programs are listed by falling number of execs, and their bytes, 90, 60 and 1, add up to the
  // 151 above.
  EXPECT_EQ(summary.folded, (std::vector<FoldedExecs>{
                                {"/bin/true", 9, 90}, {"/bin/sh", 6, 60}, {"/bin/false", 1, 1}}));
}

}  // namespace
}  // namespace pb
