#include "router/terminal/debug_terminals.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>

#include "common/fs.hpp"
#include "router/terminal/terminal_profile.hpp"
#include "support/fake_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

// Starts nothing: records the command and hands out pids; each "process"
// ends when the test says so, and at the latest when the fixture goes.
struct FakeServers {
  std::mutex mutex;
  std::condition_variable waitersDone;
  int waiters = 0;  // started servers whose waiter has not returned yet
  std::vector<Command> started;
  std::vector<std::string> tags;
  std::map<pid_t, std::promise<void>> running;
  pid_t nextPid = 5000;
  bool failStart = false;

  Result<pid_t> start(const Command& command, const std::string& tag) {
    std::lock_guard lock(mutex);
    if (failStart) return fail("fork/exec /x/ttyd: permission denied");
    started.push_back(command);
    tags.push_back(tag);
    running[nextPid];
    ++waiters;
    return nextPid++;
  }
  void wait(pid_t pid) {
    std::future<void> ended;
    {
      std::lock_guard lock(mutex);
      ended = running[pid].get_future();
    }
    ended.wait();
    std::lock_guard lock(mutex);
    if (--waiters == 0) waitersDone.notify_all();
  }
  void end(pid_t pid) {
    std::lock_guard lock(mutex);
    running.at(pid).set_value();
  }
  // The waiter threads use this object: every one must be done first.
  ~FakeServers() {
    std::unique_lock lock(mutex);
    for (auto& [pid, ended] : running) {
      try {
        ended.set_value();
      } catch (const std::future_error&) {
      }
    }
    waitersDone.wait(lock, [this] { return waiters == 0; });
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
    registry_.put(app);
    std::filesystem::create_directories(appDir_ + "/data");
  }

  DebugTerminals terminals(std::string ttyd = "/opt/pb/ttyd") {
    return DebugTerminals(
        {.registry = registry_,
         .runner = runner_,
         .ttydBin = std::move(ttyd),
         .execPath = "/opt/pb/pb-exec",
         .routerEnv = env_,
         .start = [this](const Command& c,
                         const std::string& tag) { return servers_.start(c, tag); },
         .wait = [this](pid_t pid) { servers_.wait(pid); },
         .awaitListening = [](int) {}});
  }

  pbtest::TempDir tmp_;
  Registry registry_{tmp_.path()};
  const std::string appDir_ = tmp_.path() + "/My_Long_App_Name";
  FakeProcessRunner runner_;
  FakeServers servers_;
  char pass_[20] = "PB_PASS=secret";
  char home_[20] = "HOME=/root";
  char path_[20] = "PATH=/bin";
  char* env_[4] = {pass_, home_, path_, nullptr};
};

TEST_F(DebugTerminalsTest, OpenStartsTheServerWithTheFullCommandLine) {
  auto t = terminals();
  const OpenOutcome opened = t.open("My_Long_App_Name");
  ASSERT_EQ(opened.kind, OpenOutcome::Kind::Opened) << opened.message;
  EXPECT_EQ(opened.proc.Port, 8101);
  EXPECT_EQ(opened.proc.PID, 5000);
  EXPECT_EQ(opened.proc.Path, "/ttyd/My_Long_App_Name/");
  EXPECT_EQ(json::compact(toJson(opened.proc)),
            R"({"port":8101,"pid":5000,"path":"/ttyd/My_Long_App_Name/"})");

  ASSERT_EQ(servers_.started.size(), 1u);
  const Command& c = servers_.started[0];
  EXPECT_EQ(c.argv, (std::vector<std::string>{"/opt/pb/ttyd",
                                              "--interface",
                                              "127.0.0.1",
                                              "--port",
                                              "8101",
                                              "--base-path",
                                              "/ttyd/My_Long_App_Name",
                                              "--auth-header",
                                              "X-Proofbed-Auth",
                                              "--writable",
                                              "--max-clients",
                                              "2",
                                              "ip",
                                              "netns",
                                              "exec",
                                              "app-my-long-app-",
                                              "/opt/pb/pb-exec",
                                              "--rootfs",
                                              appDir_ + "/merged",
                                              "--uid",
                                              "1003",
                                              "--bind",
                                              appDir_ + "/data:/data",
                                              "--",
                                              "/bin/sh",
                                              "-i"}));
  EXPECT_EQ(c.env, (std::vector<std::string>{"PATH=/bin", "ENV=/tmp/.proofbed-profile", "HOME=/",
                                             "PWD=/"}));
  EXPECT_EQ(c.dir, "/");
  EXPECT_EQ(servers_.tags[0], "ttyd:My_Long_App_Name");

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
  const OpenOutcome first = t.open("My_Long_App_Name");
  const OpenOutcome again = t.open("My_Long_App_Name");
  EXPECT_EQ(again.kind, OpenOutcome::Kind::AlreadyRunning);
  EXPECT_EQ(json::compact(toJson(again.proc)), json::compact(toJson(first.proc)));
  EXPECT_EQ(servers_.started.size(), 1u);

  EXPECT_TRUE(t.close("My_Long_App_Name"));
  EXPECT_EQ(runner_.commandLines(), (std::vector<std::string>{"kill 5000"}));
  EXPECT_FALSE(t.close("My_Long_App_Name")) << "closing a closed terminal";

  // A new terminal right after the close keeps its entry when the old
  // server only ends now.
  const OpenOutcome second = t.open("My_Long_App_Name");
  EXPECT_EQ(second.proc.Port, 8102) << "ports are never reused";
  servers_.end(first.proc.PID);
  for (int i = 0; i < 50 && !t.find("My_Long_App_Name"); ++i) usleep(10000);
  ASSERT_TRUE(t.find("My_Long_App_Name"));
  EXPECT_EQ(t.find("My_Long_App_Name")->PID, second.proc.PID);

  servers_.end(second.proc.PID);
  for (int i = 0; i < 500 && t.find("My_Long_App_Name"); ++i) usleep(10000);
  EXPECT_FALSE(t.find("My_Long_App_Name")) << "the waiter removes an ended server";
}

TEST_F(DebugTerminalsTest, Failures) {
  auto missing = terminals("");
  EXPECT_EQ(missing.open("nope").kind, OpenOutcome::Kind::NotInstalled);
  const OpenOutcome noServer = missing.open("My_Long_App_Name");
  EXPECT_EQ(noServer.kind, OpenOutcome::Kind::Failed);
  EXPECT_EQ(noServer.message, "start ttyd: ttyd binary not found");

  auto t = terminals();
  servers_.failStart = true;
  const OpenOutcome failed = t.open("My_Long_App_Name");
  EXPECT_EQ(failed.message, "start ttyd: fork/exec /x/ttyd: permission denied");
  EXPECT_FALSE(t.find("My_Long_App_Name")) << "the reservation is dropped";
  servers_.failStart = false;
  EXPECT_EQ(t.open("My_Long_App_Name").proc.Port, 8102) << "a failed start used up its port";

  std::filesystem::remove_all(appDir_ + "/data");
  auto noData = terminals();
  EXPECT_EQ(noData.open("My_Long_App_Name").message,
            "expose application log: link " + appDir_ + "/app.stdout.log " + appDir_ +
                "/data/proofbed-app.log: no such file or directory");
}

TEST_F(DebugTerminalsTest, PlantedLinksAreReplacedNotFollowed) {
  const std::string outside = tmp_.path() + "/host-file";
  ASSERT_TRUE(fs::writeFileAtomic(outside, "host"));
  std::filesystem::create_directories(appDir_ + "/merged/tmp");
  for (const char* name :
       {"/merged/tmp/.proofbed-profile", "/merged/tmp/pb-terminal", "/data/proofbed-app.log"}) {
    std::filesystem::create_symlink(outside, appDir_ + name);
  }
  auto t = terminals();
  ASSERT_EQ(t.open("My_Long_App_Name").kind, OpenOutcome::Kind::Opened);
  EXPECT_EQ(*fs::readFile(outside), "host");
  EXPECT_FALSE(std::filesystem::is_symlink(appDir_ + "/merged/tmp/pb-terminal"));
}

TEST(TerminalProfile, ValuesStayLiteral) {
  InstalledApp app;
  app.ID = "demo";
  app.Version = "1.0 $(reboot) `x` \"q\" \\";
  const std::string profile = terminalEnv(app);
  EXPECT_NE(profile.find("export PB_APP_VERSION=\"1.0 \\$(reboot) \\`x\\` \\\"q\\\" \\\\\"\n"),
            std::string::npos);
  EXPECT_NE(profile.find("export PB_LEVEL=\"2\"\n"), std::string::npos);
}

}  // namespace
}  // namespace pb
