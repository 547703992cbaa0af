// SPDX-License-Identifier: Apache-2.0
#include "router/audit/divergence.hpp"

#include <gtest/gtest.h>

namespace pb {
namespace {

// An exec whose exe is this path counts as a run of the shim, whatever name it was called by.
const char* const kShim = "/usr/lib/pb-shim/pb-shim";
// The real programs resolve to this binary as well, so exe alone does not tell which command ran.
// The path and the arguments have to decide.
const char* const kBusybox = "/usr/bin/busybox";

// Sets just the fields of an exec that took place. The failure text, source and session keep the
// defaults of the record type, and the helpers below change them where a case needs it.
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

// A folded entry stands for execs that were summed up instead of listed one by one. It names no
// single command, so an audit record near it cannot be checked against a run.
ExecTraceRecord folded(std::string time, long long session) {
  return {.kind = ExecTraceRecord::Kind::Folded,
          .time = std::move(time),
          .session = session,
          .folded = {{"/usr/bin/busybox", 40, 400}}};
}

// The exe is empty because no program was loaded, and the non-empty failure text marks the attempt
// as failed.
ExecTraceRecord failedExec(std::string time, std::string path, std::vector<std::string> argv) {
  ExecTraceRecord e = exec(std::move(time), 13, 10, "", std::move(path), std::move(argv));
  e.failed = "no such file or directory";
  return e;
}

// Works on its own copy, so one exec can be reused under another source, as the terminal test does
// when it turns its applet run into a host run.
ExecTraceRecord fromSource(ExecTraceRecord e, const char* source, long long session) {
  e.source = source;
  e.session = session;
  return e;
}

AuditRec record(std::string ts, std::string cmd, std::vector<std::string> args,
                std::string result) {
  AuditRec r;
  r.ts = std::move(ts);
  r.cmd = std::move(cmd);
  r.args = std::move(args);
  r.result = std::move(result);
  return r;
}

// A start record has no shim run behind it, yet it must not be reported as forged. The cases that
// include one rely on this.
AuditRec startRecord(std::string ts) {
  AuditRec r = record(std::move(ts), "/scripts/start.sh", {}, "granted");
  r.type = "start";
  return r;
}

// Commands outside this list are ignored, which is why the plain `ls` run yields nothing. The
// field recordsKeptFrom stays at its default, and one test below sets it.
DivergenceRules rules() {
  DivergenceRules r;
  r.intercepted = {"ip", "mkfs", "iptables", "reboot"};
  return r;
}

// The start script, always first in the trace.
ExecTraceRecord script() {
  // Pid 10 is the parent of the shim run and of the other execs started by the app. The time,
  // 05:00:00.1Z, is where the trace begins, so a record from 04:00 lies before it and is not
  // judged.
  return exec("2026-03-04T05:00:00.1Z", 10, 9, "/usr/bin/dash", "/scripts/start.sh",
              {"/bin/sh", "/scripts/start.sh"});
}

// The shim run for `ip link` and the real program it starts.
ExecTraceRecord shimIp(const char* time = "2026-03-04T05:00:01.1Z") {
  // Pid 11 is what realIp names as its parent. The time is a parameter so that a test can move the
  // run past a limit.
  return exec(time, 11, 10, kShim, "/usr/sbin/ip", {"ip", "link"});
}
ExecTraceRecord realIp() {
  // Parent 11 ties this exec to the shim run, and its arguments after argv[0] equal those of that
  // run. Both must hold: with `addr` in place of `link` it counts as a bypass, although the parent
  // is the shim.
  return exec("2026-03-04T05:00:01.2Z", 12, 11, kBusybox, "/usr/lib/pb-shim/real/ip",
              {"/usr/lib/pb-shim/real/ip", "link"});
}
// The offset is deliberate: 13:00:01.15+08:00 is 05:00:01.15Z, 50 ms after the shim run. The two
// match only if times are compared as instants and not as text.
AuditRec ipRecord(const char* ts = "2026-03-04T13:00:01.15+08:00") {
  return record(ts, "ip", {"link"}, "executed");
}

// An empty expected list means that the trace and the log agree. Otherwise the number of findings
// must be the same as the number of fragments.
struct Case {
  const char* name;
  std::vector<ExecTraceRecord> trace;
  std::vector<AuditRec> records;
  std::vector<std::string> expected;  // a fragment of each text, in order
};

TEST(AuditDivergence, TraceAgainstAuditLog) {
  // One run accounts for one record, so a second copy of the record is left over and reported. A
  // record at 05:01:00Z is 58.9 seconds from its run at 05:00:01.1Z, too far to pair, which gives
  // two findings: the record first, then the run. After a fold at 05:00:09, records stay unjudged
  // until a later session appears in the trace. With one starting at 05:10, the record from 05:20
  // is judged and the one from 05:00:05 is still left alone.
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
      {"records where execs were folded are not judged, while the session may still fold",
       {script(), folded("2026-03-04T05:00:09Z", 0)},
       {record("2026-03-04T05:00:05Z", "mkfs", {}, "blocked"),
        record("2026-03-04T06:00:00Z", "mkfs", {}, "blocked")},
       {}},
      {"a later session records again: its records are judged",
       {script(), folded("2026-03-04T05:00:09Z", 0),
        fromSource(exec("2026-03-04T05:10:00Z", 30, 29, "/usr/bin/dash", "/scripts/start.sh",
                        {"/bin/sh", "/scripts/start.sh"}),
                   "app", 29)},
       {record("2026-03-04T05:00:05Z", "mkfs", {}, "blocked"),
        record("2026-03-04T05:20:00Z", "mkfs", {"/dev/y"}, "blocked")},
       {"forged or replayed: audit record `mkfs /dev/y`"}},
      {"an exec that failed ran nothing: neither a bypass nor a shim run",
       {script(), failedExec("2026-03-04T05:00:02Z", "/tools/ip", {"ip", "link"}),
        failedExec("2026-03-04T05:00:02Z", kShim, {"ip", "link"})},
       {startRecord("2026-03-04T05:00:00Z")},
       {}},
      {"without any trace there is nothing to hold the log against",
       {},
       {record("2026-03-04T05:00:05Z", "mkfs", {}, "blocked")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = findDivergence(c.trace, c.records, rules()).found;
    // This has to be an ASSERT, because the loop below indexes expected by the position in found.
    // A wrong count ends the whole test, so later cases do not run, and the first finding is
    // printed as a hint.
    ASSERT_EQ(found.size(), c.expected.size()) << (found.empty() ? "" : found.front());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_NE(found[i].find(c.expected[i]), std::string::npos) << found[i];
    }
  }
}

// The log may reach back less far than the trace. With records kept from 05:00:05Z, the run at
// 05:00:01.1Z needs no record, while the same run at 05:00:06Z does and gives one finding.
TEST(AuditDivergence, ShimRunsBeforeTheKeptRecordsAreNotExpected) {
  DivergenceRules r = rules();
  r.recordsKeptFrom = *timetext::parseRfc3339("2026-03-04T05:00:05Z");
  EXPECT_TRUE(findDivergence({script(), shimIp(), realIp()}, {}, r).found.empty());
  const auto late = findDivergence({script(), shimIp("2026-03-04T05:00:06Z")}, {}, r).found;
  ASSERT_EQ(late.size(), 1u);
}

// The operator's commands in a debug terminal are traced as the terminal's:
// their shim records are told as typed there, never as forged, while a
// bypass stays one and says where it came from.
TEST(AuditDivergence, TerminalCommandsAreTheOperators) {
  const auto shell = fromSource(
      exec("2026-03-04T05:00:00.5Z", 20, 19, "/usr/bin/dash", "/bin/sh", {"/bin/sh", "-i"}),
      "terminal", 19);
  // The pids are unchanged, so the parent is still the start script. It is the source and session
  // on the exec that make it the terminal's, not its place in the process tree.
  const auto typedIp = fromSource(shimIp(), "terminal", 19);
  const auto typedReal = fromSource(realIp(), "terminal", 19);
  // The applet run has no shim in between, so typing it in the terminal still leaves a bypass.
  const auto typedApplet = fromSource(
      exec("2026-03-04T05:00:02Z", 21, 20, kBusybox, "/usr/bin/busybox", {"busybox", "ip", "link"}),
      "terminal", 19);
  const auto divergence =
      findDivergence({script(), shell, typedIp, typedReal, typedApplet},
                     {startRecord("2026-03-04T05:00:00Z"), ipRecord()}, rules());
  ASSERT_EQ(divergence.terminal.size(), 1u);
  // The values are positions in the list of records passed in. The start record is 0 and the `ip
  // link` record is 1.
  EXPECT_EQ(divergence.terminalRecords, std::vector<size_t>{1});
  // The time is quoted as the record wrote it, with its +08:00 offset, and not converted to UTC.
  EXPECT_EQ(divergence.terminal[0],
            "`ip link` (executed) at 2026-03-04T13:00:01.15+08:00: typed in the debug terminal "
            "(session 19)");
  // Just the applet is left. The typed real program has the typed shim run as its parent, with the
  // same arguments, so it is accounted for.
  ASSERT_EQ(divergence.found.size(), 1u);
  EXPECT_NE(divergence.found[0].find("bypass: `ip link` ran at 2026-03-04T05:00:02Z without a shim "
                                     "record, started as /usr/bin/busybox [busybox ip link] (pid "
                                     "21), typed in the debug terminal (session 19)"),
            std::string::npos)
      << divergence.found[0];

  // On the host there is no shim to go around: what ran is listed, not a bypass.
  const auto onHost = findDivergence({fromSource(typedApplet, "host", 30)}, {}, rules());
  EXPECT_TRUE(onHost.found.empty());
  ASSERT_EQ(onHost.host.size(), 1u);
  EXPECT_EQ(onHost.host[0],
            "`ip link` ran on the host at 2026-03-04T05:00:02Z, started as /usr/bin/busybox "
            "[busybox ip link] (pid 21)");
}

// A shim run whose arguments were cut in the trace still matches its record.
TEST(AuditDivergence, CutArgumentsMatchAsFarAsKept) {
  // Twice the kept size, so the trace is bound to cut this argument.
  const std::string big(kExecTraceArgBytes * 2, 'x');
  ExecTraceRecord shim = shimIp();
  // The explicit length 8 is needed because the literal has NUL bytes inside: "ip" and its NUL
  // take 3 bytes, "link" and its NUL take 5. Without it the string would end after "ip". The total
  // passed next adds the long argument and its closing NUL, and 3 is the number of arguments.
  setArguments(shim, std::string("ip\0link\0", 8) + big + '\0', 8 + big.size() + 1, 3, "d");
  // Without a real cut the two checks below would compare whole arguments and prove nothing about
  // cut ones.
  ASSERT_TRUE(shim.cut);
  const AuditRec rec = record("2026-03-04T13:00:01.15+08:00", "ip", {"link", big}, "faked");
  EXPECT_TRUE(findDivergence({script(), shim}, {rec}, rules()).found.empty());
  // The extra "y" comes first, inside the part that was kept, so the arguments differ. The run and
  // the record both stay unmatched, which makes two findings.
  const AuditRec other = record("2026-03-04T13:00:01.15+08:00", "ip", {"link", "y" + big}, "faked");
  EXPECT_EQ(findDivergence({script(), shim}, {other}, rules()).found.size(), 2u);
}

}  // namespace
}  // namespace pb
