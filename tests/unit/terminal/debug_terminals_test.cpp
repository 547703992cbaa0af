// SPDX-License-Identifier: Apache-2.0
#include "router/terminal/debug_terminals.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "common/fs.hpp"
#include "router/terminal/terminal_command.hpp"
#include "router/terminal/terminal_profile.hpp"
#include "support/fake_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

// Starts nothing: records the command and hands out pids; each "process"
// ends when the test says so.
struct FakeServers {
  std::mutex mutex;
  std::vector<Command> started;
  std::vector<std::string> tags;
  std::map<pid_t, std::function<void()>> onEnded;
  pid_t nextPid = 5000;
  bool failStart = false;
  int launches = 0;
  std::set<int> busy;         // held by something else
  std::set<int> takenAtBind;  // taken by something else once the server is started

  Result<pid_t> launch(const Command& command, const std::string& tag, int port) {
    std::lock_guard lock(mutex);
    ++launches;
    if (failStart) return fail("pb-term: listen 127.0.0.1:" + std::to_string(port) + ": denied");
    if (takenAtBind.contains(port)) {
      busy.insert(port);
      return fail("pb-term: listen 127.0.0.1:" + std::to_string(port) + ": in use");
    }
    started.push_back(command);
    tags.push_back(tag);
    return nextPid++;
  }
  void watchEnd(pid_t pid, std::function<void()> ended) {
    std::lock_guard lock(mutex);
    onEnded[pid] = std::move(ended);
  }
  void end(pid_t pid) {
    std::function<void()> ended;
    {
      std::lock_guard lock(mutex);
      ended = std::move(onEnded.at(pid));
    }
    ended();
  }
};

class DebugTerminalsTest : public ::testing::Test {
 protected:
  DebugTerminalsTest() {
    InstalledApp app;
    app.ID = "My_Long_App_Name";
    app.Version = "1.2";
    app.IP = "172.18.50.7";
    app.UID = 1003;
    app.State = kStateRunning;
    registry_.put(app);
    std::filesystem::create_directories(appDir_ + "/data");
  }

  DebugTerminals terminals(std::string ttyd = "/opt/pb/ttyd",
                           std::optional<std::chrono::milliseconds> detach = std::nullopt) {
    return DebugTerminals({.registry = registry_,
                           .runner = runner_,
                           .ttydBin = std::move(ttyd),
                           .execPath = "/opt/pb/pb-exec",
                           .routerEnv = env_,
                           .detachTimeout = detach,
                           .launch = [this](const Command& c, const std::string& tag,
                                            int port) { return servers_.launch(c, tag, port); },
                           .watchEnd =
                               [this](pid_t pid, std::function<void()> ended) {
                                 servers_.watchEnd(pid, std::move(ended));
                               },
                           .portFree =
                               [this](int port) {
                                 std::lock_guard lock(servers_.mutex);
                                 return !servers_.busy.contains(port);
                               }});
  }

  pbtest::TempDir tmp_;
  Registry registry_{tmp_.path()};
  const std::string appDir_ = tmp_.path() + "/My_Long_App_Name";
  FakeProcessRunner runner_;
  FakeServers servers_;
  char pass_[20] = "PB_PASS=secret";
  char home_[20] = "HOME=/root";
  char path_[20] = "PATH=/bin";
  char planted_[40] = "PB_TERM_AUTH_TOKEN=planted";
  char* env_[5] = {pass_, home_, path_, planted_, nullptr};
};

TEST_F(DebugTerminalsTest, OpenStartsTheServerWithTheFullCommandLine) {
  auto t = terminals();
  const OpenOutcome opened = t.open("My_Long_App_Name", "admin");
  ASSERT_EQ(opened.kind, OpenOutcome::Kind::Opened) << opened.message;
  EXPECT_EQ(opened.proc.Port, 8101);
  EXPECT_EQ(opened.proc.PID, 5000);
  EXPECT_EQ(opened.proc.Path, "/ttyd/My_Long_App_Name/");
  EXPECT_EQ(json::compact(toJson(opened.proc)),
            R"({"port":8101,"pid":5000,"path":"/ttyd/My_Long_App_Name/"})");

  ASSERT_EQ(servers_.started.size(), 1u);
  const Command& c = servers_.started[0];
  std::vector<std::string> expected = {"/opt/pb/ttyd"};
  const auto args = terminalArgs(*registry_.find("My_Long_App_Name"), 8101,
                                 {registry_.layout("My_Long_App_Name"), "/opt/pb/pb-exec"});
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(c.argv, expected);
  // The token the proxy will present: new for this server, in its
  // environment alone, never in the command line or the answer.
  const std::string token = opened.proc.Token;
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(c.env, (std::vector<std::string>{"PATH=/bin", "ENV=/tmp/.proofbed-profile", "HOME=/",
                                             "PWD=/", "PB_TERM_AUTH_TOKEN=" + token}));
  for (const auto& arg : c.argv) EXPECT_EQ(arg.find(token), std::string::npos) << arg;
  EXPECT_EQ(c.dir, "/");
  EXPECT_EQ(servers_.tags[0], "ttyd:My_Long_App_Name");
  EXPECT_EQ(t.find("My_Long_App_Name")->Login, "admin") << "the login that may see it";

  // A detach time of the router's own goes in front of the listen options.
  auto kept = terminals("/opt/pb/ttyd", std::chrono::milliseconds(1500));
  ASSERT_EQ(kept.open("My_Long_App_Name", "admin").kind, OpenOutcome::Kind::Opened);
  const auto& argv = servers_.started.back().argv;
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
            (std::vector<std::string>{"/opt/pb/ttyd", "--detach-timeout", "1.5", "--interface"}));

  // The files the shell finds in the sandbox.
  EXPECT_EQ(*fs::readFile(appDir_ + "/merged/tmp/pb-terminal"), kTerminalLauncher);
  EXPECT_EQ(*fs::readFile(appDir_ + "/merged/tmp/.proofbed-profile"),
            terminalEnv(*registry_.find("My_Long_App_Name")));
  struct stat launcher {
  }, log{}, link{};
  ASSERT_EQ(::stat((appDir_ + "/merged/tmp/pb-terminal").c_str(), &launcher), 0);
  EXPECT_EQ(launcher.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((appDir_ + "/app.stdout.log").c_str(), &log), 0);
  ASSERT_EQ(::stat((appDir_ + "/data/proofbed-app.log").c_str(), &link), 0);
  EXPECT_EQ(log.st_ino, link.st_ino) << "the log is exposed as a hard link";
}

TEST_F(DebugTerminalsTest, SecondOpenClosePortsAndTheWaiter) {
  auto t = terminals();
  const OpenOutcome first = t.open("My_Long_App_Name", "admin");
  const OpenOutcome again = t.open("My_Long_App_Name", "admin");
  EXPECT_EQ(again.kind, OpenOutcome::Kind::AlreadyRunning);
  EXPECT_EQ(json::compact(toJson(again.proc)), json::compact(toJson(first.proc)));
  EXPECT_EQ(servers_.started.size(), 1u);

  EXPECT_TRUE(t.close("My_Long_App_Name"));
  EXPECT_EQ(runner_.commandLines(), (std::vector<std::string>{"kill 5000"}));
  EXPECT_FALSE(t.close("My_Long_App_Name")) << "closing a closed terminal";

  // A new terminal right after the close keeps its entry when the old
  // server only ends now.
  const OpenOutcome second = t.open("My_Long_App_Name", "admin");
  EXPECT_EQ(second.proc.Port, 8102) << "ports are never reused";
  EXPECT_EQ(again.proc.Token, first.proc.Token) << "the running server keeps its token";
  EXPECT_NE(second.proc.Token, first.proc.Token) << "a new server, a new token";
  servers_.end(first.proc.PID);
  ASSERT_TRUE(t.find("My_Long_App_Name"));
  EXPECT_EQ(t.find("My_Long_App_Name")->PID, second.proc.PID);

  servers_.end(second.proc.PID);
  EXPECT_FALSE(t.find("My_Long_App_Name")) << "the end of a server removes it";
}

TEST_F(DebugTerminalsTest, Failures) {
  auto missing = terminals("");
  EXPECT_EQ(missing.open("nope", "admin").kind, OpenOutcome::Kind::NotInstalled);
  for (const char* state : {kStateInstalled, kStateStopped, kStateFailed}) {
    InstalledApp stopped = *registry_.find("My_Long_App_Name");
    stopped.ID = "Stopped_App";
    stopped.State = state;
    registry_.put(stopped);
    const OpenOutcome notRunning = terminals().open("Stopped_App", "admin");
    EXPECT_EQ(notRunning.kind, OpenOutcome::Kind::NotRunning) << state;
    EXPECT_EQ(notRunning.message, "the app is not running: start it first") << state;
  }
  EXPECT_TRUE(servers_.started.empty()) << "no server for an app that does not run";
  const OpenOutcome noServer = missing.open("My_Long_App_Name", "admin");
  EXPECT_EQ(noServer.kind, OpenOutcome::Kind::Failed);
  EXPECT_EQ(noServer.message, "start ttyd: ttyd binary not found");

  auto t = terminals();
  servers_.failStart = true;
  const OpenOutcome failed = t.open("My_Long_App_Name", "admin");
  EXPECT_EQ(failed.message, "start ttyd: pb-term: listen 127.0.0.1:8101: denied")
      << "the server's own words";
  EXPECT_EQ(servers_.launches, 1) << "a failure that is not the port's is not retried";
  EXPECT_FALSE(t.find("My_Long_App_Name")) << "the reservation is dropped";
  servers_.failStart = false;
  EXPECT_EQ(t.open("My_Long_App_Name", "admin").proc.Port, 8102)
      << "a failed start used up its port";

  std::filesystem::remove_all(appDir_ + "/data");
  auto noData = terminals();
  EXPECT_EQ(noData.open("My_Long_App_Name", "admin").message,
            "expose application log: link " + appDir_ + "/app.stdout.log " + appDir_ +
                "/data/proofbed-app.log: no such file or directory");
}

TEST_F(DebugTerminalsTest, TakenPortsArePassedOver) {
  servers_.busy = {8101, 8102};
  auto t = terminals();
  EXPECT_EQ(t.open("My_Long_App_Name", "admin").proc.Port, 8103) << "held when looked at";
  // Closed so that the next open starts a server instead of answering that one is already running.
  ASSERT_TRUE(t.close("My_Long_App_Name"));
  // Free when looked at, taken by the time the server binds it.
  servers_.takenAtBind = {8104};
  const OpenOutcome raced = t.open("My_Long_App_Name", "admin");
  ASSERT_EQ(raced.kind, OpenOutcome::Kind::Opened) << raced.message;
  EXPECT_EQ(raced.proc.Port, 8105);
}

TEST_F(DebugTerminalsTest, PlantedLinksAreReplacedNotFollowed) {
  const std::string outside = tmp_.path() + "/host-file";
  ASSERT_TRUE(fs::writeFileAtomic(outside, "host"));
  std::filesystem::create_directories(appDir_ + "/merged/tmp");
  // Puts a symlink at each place that opening writes to or links. Writing through one would change
  // the file outside the app's directory, so its content is compared afterwards.
  for (const char* name :
       {"/merged/tmp/.proofbed-profile", "/merged/tmp/pb-terminal", "/data/proofbed-app.log"}) {
    std::filesystem::create_symlink(outside, appDir_ + name);
  }
  auto t = terminals();
  ASSERT_EQ(t.open("My_Long_App_Name", "admin").kind, OpenOutcome::Kind::Opened);
  EXPECT_EQ(*fs::readFile(outside), "host");
  EXPECT_FALSE(std::filesystem::is_symlink(appDir_ + "/merged/tmp/pb-terminal"));
}

TEST(TerminalProfile, ValuesStayLiteral) {
  InstalledApp app;
  app.ID = "demo";
  app.Version = "1.0 $(reboot) `x` \"q\" \\";
  const std::string profile = terminalEnv(app);
  // Inside double quotes the shell still acts on the dollar sign, backtick, quote and backslash,
  // so each gets a backslash, while parentheses need none. The value's single backslash at the end
  // becomes two; alone it would escape the closing quote.
  EXPECT_NE(profile.find("export PB_APP_VERSION=\"1.0 \\$(reboot) \\`x\\` \\\"q\\\" \\\\\"\n"),
            std::string::npos);
  EXPECT_NE(profile.find("export PB_LEVEL=\"2\"\n"), std::string::npos);
}

}  // namespace
}  // namespace pb
