// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <sstream>

#include "exec/capabilities.hpp"
#include "exec/plan.hpp"

namespace pb::exec {
namespace {

// Follows the command line of pb-exec from words to plan: parseExecArguments fills an
// ExecInvocation, and makePlan checks it and turns bind values and capability names into targets
// and numbers. Most plan tests go through parsed(), which expects the parse to succeed but still
// returns what was filled in if it did not. The helpers for binds, paths and capabilities are also
// tested on their own, where edge cases are easier to state.
ExecInvocation parsed(const std::vector<std::string>& arguments) {
  ExecInvocation invocation;
  std::ostringstream out;
  EXPECT_EQ(parseExecArguments(arguments, invocation, out), FlagSet::Outcome::Parsed) << out.str();
  return invocation;
}

TEST(ExecOptions, RouterCommandLineParsesIntoOptions) {
  // One dash or two, and a value after = or as the next word, mean the same. --cap splits its
  // value at commas, while each --bind adds one entry in the order given.
  const auto options =
      parsed({"--rootfs", "/a/merged", "--uid=1001", "-cap", "NET_ADMIN,NET_RAW", "--bind",
              "/a/data:/data", "-bind=/a/dev:/dev", "--bind", "/proc:/proc", "--netns", "app-x",
              "--", "/scripts/start.sh", "--debug"});
  EXPECT_EQ(options.rootfs, "/a/merged");
  EXPECT_EQ(options.uid, 1001);
  EXPECT_EQ(options.capabilities, (std::vector<std::string>{"NET_ADMIN", "NET_RAW"}));
  EXPECT_EQ(options.netns, "app-x");
  EXPECT_EQ(options.binds,
            (std::vector<std::string>{"/a/data:/data", "/a/dev:/dev", "/proc:/proc"}));
  EXPECT_FALSE(options.debug) << "options after -- belong to the command";
  EXPECT_EQ(options.argv, (std::vector<std::string>{"/scripts/start.sh", "--debug"}));
}

TEST(ExecOptions, ParsingStopsAtFirstNonOption) {
  const auto options = parsed({"--rootfs", "/r", "/bin/sh", "-i", "--uid", "5"});
  // The uid keeps its default of 0, because --uid 5 comes after /bin/sh and so belongs to the
  // command.
  EXPECT_EQ(options.uid, 0);
  EXPECT_EQ(options.argv, (std::vector<std::string>{"/bin/sh", "-i", "--uid", "5"}));
}

TEST(ExecOptions, ParserErrorsAndHelp) {
  struct Case {
    std::vector<std::string> arguments;
    FlagSet::Outcome outcome;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {{"--nope", "--", "/bin/sh"},
       FlagSet::Outcome::Error,
       "flag provided but not defined: -nope"},
      {{"--uid", "abc", "--", "/bin/sh"},
       FlagSet::Outcome::Error,
       "invalid value \"abc\" for flag -uid: parse error"},
      {{"--rootfs"}, FlagSet::Outcome::Error, "flag needs an argument: -rootfs"},
      {{"-h"}, FlagSet::Outcome::Help, "Usage of pb-exec:"},
  };
  for (const auto& c : cases) {
    ExecInvocation options;
    std::ostringstream out;
    EXPECT_EQ(parseExecArguments(c.arguments, options, out), c.outcome);
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.firstLine);
    // The usage text follows an error as well as a help request, so this holds for all the cases.
    EXPECT_NE(out.str().find("  -bind value\n    \tbind mount：格式 <src>:<dst>"),
              std::string::npos);
  }
}

TEST(ExecPlan, UsageWithoutRootOrCommand) {
  // An empty root counts as no root, and a bare -- with nothing after it counts as no command. All
  // four lines give the same usage message.
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--", "/bin/sh"},
                                                                     {"--rootfs", "/r"},
                                                                     {"--rootfs", "", "/bin/sh"},
                                                                     {"--rootfs", "/r", "--"}}) {
    const auto plan = makePlan(parsed(arguments));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(),
              "usage: pb-exec --rootfs <dir> [--netns <name>] [--uid N] [--cap a,b,c] "
              "[--bind src:dst] -- cmd args...");
  }
}

TEST(ExecPlan, BindValuesBecomeTargetsInsideTheRoot) {
  struct Case {
    std::string value, source, inside, target;
  };
  // The value splits at its first colon, so /a:/b:c mounts /a at /b:c. A destination without a
  // leading slash is taken from the root, and an empty one means the root itself.
  const std::vector<Case> cases = {
      {"/proc:/proc", "/proc", "/proc", "/r/m/proc"},
      {"/data/x:y", "/data/x", "/y", "/r/m/y"},
      {"/a:/b:c", "/a", "/b:c", "/r/m/b:c"},
      {"/a:/x//y/./z/", "/a", "/x/y/z", "/r/m/x/y/z"},
      // A destination can never climb above the root.
      {"/etc:/../../etc", "/etc", "/etc", "/r/m/etc"},
      {"/etc:x/../../../..", "/etc", "/", "/r/m"},
      {"/a:", "/a", "/", "/r/m"},
  };
  for (const auto& c : cases) {
    // The root's trailing slash must not show up in the target: /proc below /r/m/ gives /r/m/proc,
    // not /r/m//proc.
    const auto bind = parseBind(c.value, "/r/m/");
    ASSERT_TRUE(bind) << c.value;
    EXPECT_EQ(bind->source, c.source) << c.value;
    EXPECT_EQ(bind->inside, c.inside) << c.value;
    EXPECT_EQ(bind->target, c.target) << c.value;
  }
}

TEST(ExecPlan, BindWithoutColonIsRefusedQuoted) {
  const auto bind = parseBind("/a\tb", "/r");
  ASSERT_FALSE(bind);
  // The tab is printed as an escape, so control characters in a bad value stay visible in the
  // message.
  EXPECT_EQ(bind.error().message(), "invalid --bind \"/a\\tb\" (expect src:dst)");
}

TEST(ExecPlan, FullPlanKeepsBindOrderAndResolvesCaps) {
  const auto plan =
      makePlan(parsed({"--rootfs", "/m", "--uid", "1001", "--cap", "net_admin,cap_net_raw,",
                       "--bind", "/d:/data", "--bind", "/proc:/proc", "--", "/bin/sh", "-i"}));
  ASSERT_TRUE(plan) << plan.error().message();
  // 12 and 13 are the Linux numbers of CAP_NET_ADMIN and CAP_NET_RAW. The trailing comma in the
  // list adds no third entry.
  EXPECT_EQ(plan->caps, (std::vector<int>{12, 13}));
  ASSERT_EQ(plan->binds.size(), 2u);
  EXPECT_EQ(plan->binds[0].target, "/m/data");
  EXPECT_EQ(plan->binds[1].target, "/m/proc");
  EXPECT_EQ(plan->uid, 1001);
  EXPECT_EQ(plan->argv, (std::vector<std::string>{"/bin/sh", "-i"}));
}

// Trace-only needs a trace and no root; a trace source is one of three.
TEST(ExecPlan, TraceOptions) {
  const auto traceOnly = makePlan(
      parsed({"--trace-only", "--trace", "/t/exec.log", "--trace-source", "host", "--", "/s.sh"}));
  ASSERT_TRUE(traceOnly) << traceOnly.error().message();
  EXPECT_TRUE(traceOnly->traceOnly);
  EXPECT_EQ(traceOnly->traceSource, "host");
  // With a trace but no --trace-source, the plan falls back to app.
  EXPECT_EQ(makePlan(parsed({"--rootfs", "/r", "--trace", "/t", "--", "/bin/sh"}))->traceSource,
            "app");

  EXPECT_FALSE(makePlan(parsed({"--trace-only", "--", "/s.sh"})));
  const auto unknown = makePlan(
      parsed({"--rootfs", "/r", "--trace", "/t", "--trace-source", "elsewhere", "--", "x"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "invalid --trace-source \"elsewhere\" (expect app, terminal or host)");
}

TEST(ExecPlan, FirstFaultWinsAndNothingIsAppliedForIt) {
  // A bad bind is reported before a bad capability: both are found before
  // anything touches the system.
  const auto plan = makePlan(parsed({"--rootfs", "/m", "--cap", "bogus", "--bind", "/d:/data",
                                     "--bind", "nocolon", "--", "/bin/true"}));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "invalid --bind \"nocolon\" (expect src:dst)");
}

TEST(ExecPlan, DebugRecordOfOptions) {
  // The capability a"b would not resolve, but describeOptions prints the options as parsed,
  // without a plan. The quotes around caps escape it, while the command words are only joined by
  // spaces, so the single argument echo hi reads like two.
  const auto options = parsed({"--rootfs", "/m", "--uid", "7", "--cap", "a\"b", "--bind", "/x:/y",
                               "--bind", "/p:/p", "--", "/bin/sh", "-c", "echo hi"});
  EXPECT_EQ(describeOptions(options),
            "rootfs=/m uid=7 cmd=[/bin/sh -c echo hi] caps=\"a\\\"b\" binds=[/x:/y /p:/p]");
}

TEST(ExecPlan, CleanPath) {
  // A rooted path drops a .. that would climb past the top, so /../.. gives /. A relative path
  // keeps what it cannot cancel: in a/../.. the first .. removes a and the second remains. An
  // empty path becomes a dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../..", "/"}, {"a/../..", ".."}, {"./a", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(ExecCapabilities, NamesAreNormalisedBeforeLookup) {
  // Surrounding blanks are trimmed, case is ignored and the CAP_ prefix is optional, so chown and
  // CAP_CHOWN both give 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"CAP_CHOWN", 0},           {"chown", 0},        {" net_admin\t", 12},
      {"Cap_Net_Raw", 13},        {"SYS_ADMIN", 21},   {"cap_bpf", 39},
      {"CHECKPOINT_RESTORE", 40}, {"DAC_OVERRIDE", 1}, {"fowner", 3},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(resolveCap(name), number) << name;
  EXPECT_EQ(normaliseCapName(" net_raw "), "CAP_NET_RAW");
}

TEST(ExecCapabilities, ReadSearchOverrideAndUnknownNamesAreRefused) {
  // DAC_READ_SEARCH exists on Linux but is refused like an unknown name. The prefix is accepted
  // only once, inner blanks are not repaired, and a number is not a name.
  for (const std::string name :
       {"DAC_READ_SEARCH", "cap_dac_read_search", "CAP_", "", "NET ADMIN", "CAP_CAP_CHOWN", "41"}) {
    EXPECT_FALSE(resolveCap(name)) << name;
  }
  // One bad name fails the whole list, although net_admin before it and chown after it are valid.
  // The message gives the name without the blanks around it.
  const auto caps = resolveCapList("net_admin, DAC_READ_SEARCH ,chown");
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().message(), "unknown capability: DAC_READ_SEARCH");
}

TEST(ExecCapabilities, ListSkipsEmptyItemsAndKeepsOrder) {
  EXPECT_EQ(resolveCapList("net_admin,cap_net_raw,"), (std::vector<int>{12, 13}));
  // Items that are empty or only blanks are skipped. The result follows the input, not the
  // numbers, so kill (5) stays ahead of chown (0).
  EXPECT_EQ(resolveCapList(" , ,kill,,chown"), (std::vector<int>{5, 0}));
  // An empty list succeeds with no capabilities, which keeps it distinct from an error.
  EXPECT_EQ(resolveCapList(""), std::vector<int>{});
}

}  // namespace
}  // namespace pb::exec
