/*
 * Checks the comparison of two accounts of the same run: the trace of programs executed and the
 * audit log the shim writes. Each shim run should have one record, and each record one run close
 * to it in time. An intercepted command run without the shim, or a shim run without a record, is
 * told as a bypass; a record without a run as forged or replayed. Commands typed in a debug
 * terminal are listed apart, and stretches that the trace or the log does not cover are not
 * judged.
 */
#include "router/audit/divergence.hpp"

#include <gtest/gtest.h>

namespace pb {
namespace {

// A trace entry with this program file is a shim run, whatever name it was started under.
const char* const kShim = "/usr/lib/pb-shim/pb-shim";
// One binary that holds many commands, so the program file alone does not tell which command ran;
// the path or the arguments have to.
const char* const kBusybox = "/usr/bin/busybox";

// exe is the program file that really ran and path the one asked for. The two differ for links,
// and the tests depend on keeping them apart.
ExecTraceRecord exec(std::string time, long long pid, long long ppid, std::string exe,
                     std::string path, std::vector<std::string> argv) {
  ExecTraceRecord e;
  e.time = std::move(time);
  e.pid = pid;
  e.ppid = ppid;
  e.exe = std::move(exe);
  e.path = std::move(path);
  e.argv = std::move(argv);
  return e;
}

// Stands for a number of execs the trace lost up to this time; it describes no program.
ExecTraceRecord dropped(std::string time, uint64_t count) {
  ExecTraceRecord e;
  e.time = std::move(time);
  e.notRecorded = count;
  return e;
}

// Leaves type empty, which is what sets a command record apart from a start record.
AuditRec record(std::string ts, std::string cmd, std::vector<std::string> args,
                std::string result) {
  AuditRec r;
  r.ts = std::move(ts);
  r.cmd = std::move(cmd);
  r.args = std::move(args);
  r.result = std::move(result);
  return r;
}

AuditRec startRecord(std::string ts) {
  AuditRec r = record(std::move(ts), "/scripts/start.sh", {}, "granted");
  // Marks the grant to start the app, which has no shim run behind it and must not be told as
  // forged.
  r.type = "start";
  return r;
}

DivergenceRules rules() {
  DivergenceRules r;
  // Only these names are judged; ls, for one, may run without any record.
  r.intercepted = {"ip", "mkfs", "iptables", "reboot"};
  return r;
}

// The start script, always first in the trace.
ExecTraceRecord script() {
  // Its time is where the trace begins, and pid 10 is the parent of the commands below.
  return exec("2026-03-04T05:00:00.1Z", 10, 9, "/usr/bin/dash", "/scripts/start.sh",
              {"/bin/sh", "/scripts/start.sh"});
}

// The shim run for `ip link` and the real program it starts.
ExecTraceRecord shimIp(const char* time = "2026-03-04T05:00:01.1Z") {
  // Started by the script, pid 10. The time can be moved to test limits on which runs are judged.
  return exec(time, 11, 10, kShim, "/usr/sbin/ip", {"ip", "link"});
}
ExecTraceRecord realIp() {
  // Its parent is pid 11, the shim run, and its arguments are the same. Both must hold for this
  // direct run of the real program to be accepted.
  return exec("2026-03-04T05:00:01.2Z", 12, 11, kBusybox, "/usr/lib/pb-shim/real/ip",
              {"/usr/lib/pb-shim/real/ip", "link"});
}
AuditRec ipRecord(const char* ts = "2026-03-04T13:00:01.15+08:00") {
  // 13:00:01.15 at +08:00 is 05:00:01.15 UTC, 50 ms after the shim run, so the two match only if
  // offsets are taken into account.
  return record(ts, "ip", {"link"}, "executed");
}

struct Case {
  const char* name;
  std::vector<ExecTraceRecord> trace;
  std::vector<AuditRec> records;
  std::vector<std::string> expected;  // a fragment of each text, in order
};

TEST(AuditDivergence, TraceAgainstAuditLog) {
  // A run accounts for one record only, so the same record twice leaves the second as forged.
  // Closeness counts as well: a record at 05:01:00 is 58.9 s from the run at 05:00:01.1, so both
  // are reported, the record first. A record at 04:00:00 lies before the first exec and is left
  // alone, as is one at 05:00:05 when execs were lost up to 05:00:09. An applet, a shipped binary
  // and a memory file are all recognised as ip by one of their names.
  const std::vector<Case> cases = {
      {"a shim run with its record and the real program it started agree",
       {script(), shimIp(), realIp()},
       {startRecord("2026-03-04T05:00:00Z"), ipRecord()},
       {}},
      {"an ordinary program is nobody's business",
       {script(), exec("2026-03-04T05:00:02Z", 13, 10, kBusybox, "/usr/sbin/ls", {"ls", "/"})},
       {},
       {}},
      {"an applet of the multi-call binary",
       {script(), exec("2026-03-04T05:00:02Z", 13, 10, kBusybox, "/usr/sbin/busybox",
                       {"busybox", "ip", "link"})},
       {},
       {"bypass: `ip link` ran at 2026-03-04T05:00:02Z without a shim record, started as "
        "/usr/bin/busybox [busybox ip link] (pid 13), by the app"}},
      {"the real program by its path, not started by the shim",
       {script(), exec("2026-03-04T05:00:02Z", 13, 10, kBusybox, "/usr/lib/pb-shim/real/ip",
                       {"/usr/lib/pb-shim/real/ip", "link"})},
       {},
       {"bypass: `ip link`"}},
      {"the real program started by a shim run for other arguments",
       {script(), shimIp(),
        exec("2026-03-04T05:00:01.2Z", 12, 11, kBusybox, "/usr/lib/pb-shim/real/ip",
             {"/usr/lib/pb-shim/real/ip", "addr"})},
       {ipRecord()},
       {"bypass: `ip addr`"}},
      {"a shipped binary under an intercepted name, whatever its argv[0]",
       {script(),
        exec("2026-03-04T05:00:02Z", 13, 10, "/tools/ip", "/tools/ip", {"netcfg", "link"})},
       {},
       {"bypass: `ip link`"}},
      {"a memory file named by no path",
       {script(), exec("2026-03-04T05:00:02Z", 13, 10, "/memfd:ip (deleted)", "/proc/13/fd/3",
                       {"ip", "link"})},
       {},
       {"started as /memfd:ip (deleted) [ip link]"}},
      {"a shim run whose record was removed",
       {script(), shimIp(), realIp()},
       {startRecord("2026-03-04T05:00:00Z")},
       {"bypass: `ip link` ran through the shim at 2026-03-04T05:00:01.1Z but the audit log has no "
        "record of it"}},
      {"a record with no shim run behind it",
       {script()},
       {record("2026-03-04T05:00:03Z", "mkfs", {"/dev/x"}, "blocked")},
       {"forged or replayed: audit record `mkfs /dev/x` (blocked) at 2026-03-04T05:00:03Z"}},
      {"a record copied once more: one run, two records",
       {script(), shimIp(), realIp()},
       {ipRecord(), ipRecord()},
       {"forged or replayed: audit record `ip link`"}},
      {"a record too far from its run",
       {script(), shimIp()},
       {ipRecord("2026-03-04T05:01:00Z")},
       {"forged or replayed", "ran through the shim"}},
      {"records from before the trace began are not judged",
       {script()},
       {record("2026-03-04T04:00:00Z", "mkfs", {}, "blocked")},
       {}},
      {"records where execs went unrecorded are not judged",
       {script(), dropped("2026-03-04T05:00:09Z", 40)},
       {record("2026-03-04T05:00:05Z", "mkfs", {}, "blocked")},
       {}},
      {"without any trace there is nothing to hold the log against",
       {},
       {record("2026-03-04T05:00:05Z", "mkfs", {}, "blocked")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = findDivergence(c.trace, c.records, rules()).found;
    // Has to stop the test on a mismatch, as the loop uses the same index for both lists.
    ASSERT_EQ(found.size(), c.expected.size()) << (found.empty() ? "" : found.front());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_NE(found[i].find(c.expected[i]), std::string::npos) << found[i];
    }
  }
}

TEST(AuditDivergence, ShimRunsBeforeTheKeptRecordsAreNotExpected) {
  DivergenceRules r = rules();
  // The log is kept only from 05:00:05 on. The shim run at 05:00:01.1 may have had a record that
  // is gone, so it is not reported; the one at 05:00:06 should still have one.
  r.recordsKeptFrom = *timetext::parseRfc3339("2026-03-04T05:00:05Z");
  EXPECT_TRUE(findDivergence({script(), shimIp(), realIp()}, {}, r).found.empty());
  const auto late = findDivergence({script(), shimIp("2026-03-04T05:00:06Z")}, {}, r).found;
  ASSERT_EQ(late.size(), 1u);
}

// Takes the entry by value, so the same run can be tagged for several sources without changing the
// first.
ExecTraceRecord fromSource(ExecTraceRecord e, const char* source, long long session) {
  e.source = source;
  e.session = session;
  return e;
}

// The operator's commands in a debug terminal are traced as the terminal's:
// their shim records are told as typed there, never as forged, while a
// bypass stays one and says where it came from.
TEST(AuditDivergence, TerminalCommandsAreTheOperators) {
  // The session number 19 is the parent pid of this shell, and the shell, pid 20, is the parent of
  // the applet below.
  const auto shell = fromSource(
      exec("2026-03-04T05:00:00.5Z", 20, 19, "/usr/bin/dash", "/bin/sh", {"/bin/sh", "-i"}),
      "terminal", 19);
  const auto typedIp = fromSource(shimIp(), "terminal", 19);
  const auto typedReal = fromSource(realIp(), "terminal", 19);
  // Calls the applet directly and so passes by the shim; being typed in the terminal does not
  // excuse it.
  const auto typedApplet = fromSource(
      exec("2026-03-04T05:00:02Z", 21, 20, kBusybox, "/usr/bin/busybox", {"busybox", "ip", "link"}),
      "terminal", 19);
  const auto divergence =
      findDivergence({script(), shell, typedIp, typedReal, typedApplet},
                     {startRecord("2026-03-04T05:00:00Z"), ipRecord()}, rules());
  ASSERT_EQ(divergence.terminal.size(), 1u);
  // Positions in the list of records passed in: 0 is the start record, 1 the ip record.
  EXPECT_EQ(divergence.terminalRecords, std::vector<size_t>{1});
  // The time is given as the record wrote it, offset included, not converted to UTC.
  EXPECT_EQ(divergence.terminal[0],
            "`ip link` (executed) at 2026-03-04T13:00:01.15+08:00: typed in the debug terminal "
            "(session 19)");
  // The shim run and the real program it started agree with the record, which leaves the applet
  // alone.
  ASSERT_EQ(divergence.found.size(), 1u);
  EXPECT_NE(divergence.found[0].find("bypass: `ip link` ran at 2026-03-04T05:00:02Z without a shim "
                                     "record, started as /usr/bin/busybox [busybox ip link] (pid "
                                     "21), typed in the debug terminal (session 19)"),
            std::string::npos)
      << divergence.found[0];

  // Tagging the entry again replaces both source and session. The same exec is still a bypass,
  // only its origin is worded differently.
  const auto onHost = findDivergence({fromSource(typedApplet, "host", 30)}, {}, rules()).found;
  ASSERT_EQ(onHost.size(), 1u);
  EXPECT_NE(onHost[0].find("by the app's run on the host"), std::string::npos) << onHost[0];
}

// A program that could not be read before its process was gone is unknown:
// never taken for the harmless path it asked for, nor as a bypass or a
// missing record, and the shim record it may have written is not forged.
TEST(AuditDivergence, UnconfirmedProgramIsToldAsUnknown) {
  // An empty exe means that the program could not be read; the path is then only what was asked
  // for.
  const auto unknownTrue = exec("2026-03-04T05:00:02Z", 13, 10, "", "/usr/bin/true", {"true"});
  const auto unknownShim =
      exec("2026-03-04T05:00:01.1Z", 11, 10, "", "/usr/sbin/ip", {"ip", "link"});
  const auto found =
      findDivergence({script(), unknownTrue, unknownShim}, {ipRecord()}, rules()).found;
  // Two entries and not three: the ip record lies 50 ms after the unknown exec of ip, which may
  // have written it. They come in the order of the trace as given, so the exec at 05:00:02 stands
  // before the one at 05:00:01.1.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(found[0].find("unconfirmed: an exec at 2026-03-04T05:00:02Z asked for /usr/bin/true "
                          "[true] (pid 13), by the app; its process ended before the program it "
                          "ran could be read"),
            std::string::npos)
      << found[0];
  EXPECT_NE(found[1].find("unconfirmed: an exec at 2026-03-04T05:00:01.1Z asked for /usr/sbin/ip"),
            std::string::npos)
      << found[1];
}

}  // namespace
}  // namespace pb
