/*
 * Checks that trace records survive being encoded to text and parsed back field for field, and
 * that the parser tells usable lines from unusable ones. A helper fills the fields the exec cases
 * share, so they differ in source, session and program alone.
 */
#include "common/exec_trace_record.hpp"

#include <gtest/gtest.h>

namespace pb {
namespace {

// exe and path hold different programs, so a codec that mixed the two up would fail the
// comparison.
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
      {"a program that could not be confirmed", exec("app", 0, ""), R"("exe":null)"},
      {"execs let through unrecorded", notRecordedRecord("2026-03-04T13:00:02Z", 9),
       R"("not_recorded":9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = encodeExecTraceRecord(c.record);
    // The round trip alone would also pass if writer and reader agreed on a wrong spelling; the
    // fragment pins the text itself.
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
  // The line has no source key, so the parser fills in the app source instead of refusing it.
  EXPECT_EQ(older->source, kTraceSourceApp);
  EXPECT_EQ(older->exe, "/bin/x");

  // The last line has a well-formed time but a source that is not one of the known ones.
  for (const char* line : {"", "not json", R"({"pid":5})",
                           R"({"time":"2026-03-04T13:00:01Z","source":"elsewhere"})"}) {
    EXPECT_FALSE(parseExecTraceRecord(line)) << line;
  }
}

}  // namespace
}  // namespace pb
