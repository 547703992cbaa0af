// SPDX-License-Identifier: Apache-2.0
#include "router/terminal/leftover_servers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/recording_system.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

// Checks which running processes count as terminal servers left over from one apps directory, and
// how they are ended. serverLine builds the command line both tests start from. The first test
// passes such lines straight to isTerminalServerOf; the second writes them into a temporary
// directory laid out like /proc and lets endLeftoverTerminalServers scan it. Signals go to a
// RecordingSystem whose journal is compared in full, so the order of the calls is checked too.
std::vector<std::string> serverLine(const std::string& program, const std::string& basePath,
                                    const std::string& root) {
  return {program,      "--interface", "127.0.0.1", "--port", "8101",    "--base-path", basePath,
          "--writable", "ip",          "netns",     "exec",   "app-x",   "/b/pb-exec",  "--rootfs",
          root,         "--uid",       "1001",      "--",     "/bin/sh", "-i"};
}

TEST(LeftoverServers, RecognisedByCommandLineAndDataDirectory) {
  const std::string apps = "/data/apps";
  // In the fifth row base path and root agree on the name "..", so merely comparing the two would
  // accept it; it has to be refused all the same.
  struct Case {
    std::vector<std::string> argv;
    bool ours;
  } cases[] = {
      {serverLine("/opt/pb/ttyd", "/ttyd/demo", "/data/apps/demo/merged"), true},
      // Whatever the program is called and however the path is spelt.
      {serverLine("pb-term", "/ttyd/demo", "/data//apps/./demo/merged"), true},
      // Another router's data directory, another app's root, a root outside.
      {serverLine("/opt/pb/ttyd", "/ttyd/demo", "/other/apps/demo/merged"), false},
      {serverLine("/opt/pb/ttyd", "/ttyd/demo", "/data/apps/web/merged"), false},
      {serverLine("/opt/pb/ttyd", "/ttyd/..", "/data/apps/../merged"), false},
      {serverLine("/opt/pb/ttyd", "/web/demo", "/data/apps/demo/merged"), false},
      // The name alone says nothing.
      {{"/opt/pb/ttyd", "--port", "8101", "sh"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTerminalServerOf(c.argv, apps), c.ours) << testing::PrintToString(c.argv);
  }
}

TEST(LeftoverServers, EndedThroughAHandleThenKilled) {
  pbtest::TempDir proc;
  const auto process = [&](int pid, const std::vector<std::string>& argv) {
    std::filesystem::create_directories(proc.path() + "/" + std::to_string(pid));
    std::ofstream out(proc.path() + "/" + std::to_string(pid) + "/cmdline");
    // Every argument ends with a NUL, as in the kernel's cmdline files, so arguments holding
    // spaces stay whole.
    for (const auto& word : argv) out << word << '\0';
  };
  process(101, serverLine("/x/ttyd", "/ttyd/demo", "/data/apps/demo/merged"));
  process(102, serverLine("/x/ttyd", "/ttyd/demo", "/elsewhere/apps/demo/merged"));
  process(103, {"sleep", "100"});
  // /proc also has entries that are not process numbers; the scan must pass over them.
  std::filesystem::create_directories(proc.path() + "/self");

  pbtest::RecordingSystem sys;
  const auto ended =
      endLeftoverTerminalServers(sys, "/data/apps", proc.path(), std::chrono::milliseconds(0));
  // 102 has the right shape but belongs to another data directory, and 103 is no server; neither
  // may appear here or in the journal.
  EXPECT_EQ(ended, std::vector<pid_t>{101});
  // A recorded process never ends by itself: it is killed after the grace.
  EXPECT_EQ(sys.journal(),
            (std::vector<std::string>{"hold 101", "signal-held 101 TERM", "await-end 101 0ms",
                                      "signal-held 101 KILL", "await-end 101 1000ms"}));
}

}  // namespace
}  // namespace pb
