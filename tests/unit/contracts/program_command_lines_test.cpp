// SPDX-License-Identifier: Apache-2.0
// The command lines one program writes and another parses, each checked by
// handing what the writer produces to the reader's own parser.

#include <gtest/gtest.h>

#include <sstream>

#include "exec/invocation.hpp"
#include "exec/plan.hpp"
#include "router/apps/sandbox.hpp"
#include "router/level2/host_run.hpp"
#include "router/terminal/terminal_command.hpp"
#include "term/options.hpp"

namespace pb {
namespace {

InstalledApp app(bool nativeLayout) {
  InstalledApp a;
  a.ID = "My.App";
  a.UID = 1003;
  a.NativeLayout = nativeLayout;
  return a;
}

const AppLayout kLayout("/d/apps", "My.App");
const std::string kExec = "/opt/pb/pb-exec";

std::string asCmdline(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) line += word + '\0';
  return line;
}

// What pb-exec makes of the arguments the router gives `ip`.
ExecInvocation parsedByLauncher(const std::vector<std::string>& ipArguments) {
  EXPECT_GE(ipArguments.size(), 4u);
  EXPECT_EQ(ipArguments[0], "netns");
  EXPECT_EQ(ipArguments[1], "exec");
  ExecInvocation parsed;
  std::ostringstream out;
  EXPECT_EQ(parseExecArguments({ipArguments.begin() + 4, ipArguments.end()}, parsed, out),
            FlagSet::Outcome::Parsed)
      << out.str();
  parsed.netns = ipArguments[2];
  parsed.program = ipArguments[3];
  return parsed;
}

// Every invocation the router writes: it reaches pb-exec unchanged, makes a
// plan, and is recognised again in the launcher's command line before and
// after `ip` replaced itself with pb-exec.
TEST(ProgramCommandLines, RouterToLauncher) {
  const struct {
    const char* what;
    ExecInvocation invocation;
  } cases[] = {
      {"sandbox start", launcherInvocation(app(false), {kLayout, "/d/apps/My.App/v1", kExec},
                                           sandboxCapabilities({"net-admin"}))},
      {"native-layout start",
       launcherInvocation(app(true), {kLayout, "/d/apps/My.App/v1", kExec}, {"CHOWN"})},
      {"terminal shell", terminalShellInvocation(app(false), {kLayout, kExec})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ExecInvocation& written = c.invocation;
    const std::vector<std::string> ipArguments = ipNetnsExecArguments(written);
    EXPECT_EQ(parsedByLauncher(ipArguments), written);

    auto viaIp = written;
    viaIp.netns.clear();
    const auto plan = exec::makePlan(viaIp);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->rootfs, written.rootfs);
    EXPECT_EQ(plan->uid, written.uid);
    EXPECT_EQ(plan->caps.size(), written.capabilities.size());
    EXPECT_EQ(plan->binds.size(), written.binds.size());
    EXPECT_EQ(plan->tracePath, written.trace);
    EXPECT_EQ(plan->traceSource,
              written.traceSource.empty() ? std::string(kTraceSourceApp) : written.traceSource);
    EXPECT_EQ(plan->argv, written.argv);

    std::vector<std::string> beforeExec = {"/usr/sbin/ip"};
    beforeExec.insert(beforeExec.end(), ipArguments.begin(), ipArguments.end());
    EXPECT_EQ(recogniseExecInvocation(asCmdline(beforeExec)), written);
    const std::vector<std::string> afterExec(ipArguments.begin() + 3, ipArguments.end());
    EXPECT_EQ(recogniseExecInvocation(asCmdline(afterExec)), viaIp);
  }
}

// A level-2 start runs the script on the host through pb-exec's trace-only
// mode: nothing but the trace and the run's cgroup, the script as the command.
TEST(ProgramCommandLines, RouterToTraceOnlyLauncher) {
  const ExecInvocation written = hostStartInvocation(kLayout, kExec, "/pb-l2-demo");
  const std::vector<std::string> line = execCommandLine(written);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line[0], kExec);
  ExecInvocation parsed{.program = kExec};
  std::ostringstream out;
  ASSERT_EQ(parseExecArguments({line.begin() + 1, line.end()}, parsed, out),
            FlagSet::Outcome::Parsed)
      << out.str();
  EXPECT_EQ(parsed, written);
  const auto plan = exec::makePlan(parsed);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->traceOnly);
  EXPECT_EQ(plan->tracePath, kLayout.execTrace(kTraceSourceHost));
  EXPECT_EQ(plan->traceSource, kTraceSourceHost);
  EXPECT_TRUE(plan->binds.empty() && plan->caps.empty() && plan->netns.empty());
  EXPECT_EQ(plan->argv, (std::vector<std::string>{kLayout.hostDir() + "/.pkg/scripts/start.sh"}));
  EXPECT_EQ(recogniseExecInvocation(asCmdline(line)), written);

  // Trace-only without a trace file to write is refused before anything runs.
  ExecInvocation untraced = written;
  untraced.trace.clear();
  EXPECT_FALSE(exec::makePlan(untraced));
}

TEST(ProgramCommandLines, OtherProcessesAreNotLaunchers) {
  const std::vector<std::string> lines[] = {
      {},
      {"/bin/sh", "-c", "pb-exec --rootfs /d -- x"},
      {"ip", "netns", "exec", "app-x", "/bin/sh"},
      {"/opt/pb/pb-exec-old", "--rootfs", "/d", "--", "x"},
      {"/opt/pb/pb-exec", "--no-such-flag", "--", "x"},
      {"ip", "netns", "exec"},
  };
  for (const auto& words : lines) {
    EXPECT_FALSE(recogniseExecInvocation(asCmdline(words))) << asCmdline(words);
  }
}

TEST(ProgramCommandLines, RouterToTerminalServer) {
  const InstalledApp a = app(false);
  const auto options = term::parseOptions(terminalArgs(a, 8101, {kLayout, kExec}));
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->interface, "127.0.0.1");
  EXPECT_EQ(options->port, 8101);
  EXPECT_EQ(options->basePath, "/ttyd/My.App");
  EXPECT_EQ(options->authHeader, "X-Proofbed-Auth");
  EXPECT_TRUE(options->writable);
  EXPECT_EQ(options->maxClients, 2u);
  // The server runs its command as given: the launcher then sees what the
  // router meant the shell to be.
  ASSERT_FALSE(options->command.empty());
  EXPECT_EQ(options->command[0], "ip");
  const ExecInvocation shell =
      parsedByLauncher({options->command.begin() + 1, options->command.end()});
  EXPECT_EQ(shell, terminalShellInvocation(a, {kLayout, kExec}));
  // The shell meets the app's /data, /dev and /proc, as the app does.
  EXPECT_EQ(shell.binds, launcherInvocation(a, {kLayout, "/d/apps/My.App/v1", kExec}, {}).binds);
  // The operator's commands land in the app's trace, told as the terminal's.
  EXPECT_EQ(shell.trace, kLayout.execTrace(kTraceSourceTerminal));
  EXPECT_EQ(shell.traceSource, kTraceSourceTerminal);
}

}  // namespace
}  // namespace pb
