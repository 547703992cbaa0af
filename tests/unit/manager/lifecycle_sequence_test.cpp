// SPDX-License-Identifier: Apache-2.0
// The privileged steps of install, start, stop and uninstall, in order, as
// the recording system sees them: nothing is mounted, signalled or started.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/fs.hpp"
#include "common/unique_fd.hpp"
#include "common/vpk.hpp"
#include "router/manager/cvpkg_manager.hpp"
#include "support/recording_system.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

namespace stdfs = std::filesystem;
using pbtest::RecordingSystem;
using ::testing::ElementsAre;

// Each test gets fresh managers over its own temporary directory. The one recording system serves
// as runner and as system, so commands, mounts and signals land in a single journal whose order
// can be compared.
class LifecycleSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    auto network = NetworkManager::create(system_, "172.18.60.0/24", {});
    ASSERT_TRUE(network) << network.error().message();
    network_ = std::move(*network);
    auto manager = CvpkgManager::create({.appsDir = apps_,
                                         .rootfs = tmp_ / "rootfs",
                                         .network = *network_,
                                         .runner = system_,
                                         .sys = system_,
                                         .keys = keys_,
                                         .execPath = "pb-exec",
                                         .tempDir = tmp_ / "tmp"});
    ASSERT_TRUE(manager) << manager.error().message();
    manager_ = std::move(*manager);
  }

  // An installed app whose version 1 is in place, as Install leaves it.
  AppLayout installed(const std::string& id,
                      const std::function<void(InstalledApp&)>& adjust = {}) {
    InstalledApp app;
    app.ID = id;
    app.Version = "1";
    app.UID = 1001;
    app.IP = "172.18.60.11";
    app.HostNum = 11;
    app.State = kStateInstalled;
    // Runs after the defaults, so it can override each of them, and before put(), so the registry
    // receives the adjusted entry.
    if (adjust) adjust(app);
    const AppLayout layout = manager_->layout(id);
    stdfs::create_directories(layout.versionDir("1") + "/scripts");
    // The target is relative, so it is resolved from the directory that holds the link.
    stdfs::create_directory_symlink("v1", layout.current());
    manager_->registry().put(app);
    return layout;
  }

  // The app must be registered: the result of find() is dereferenced without a check.
  std::string state(const std::string& id) { return manager_->registry().find(id)->State; }

  // The journal with a marker in place of the latest launcher's made-up pid.
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    const std::string pid = std::to_string(system_.lastPid());
    for (auto entry : system_.journal()) {
      // With no launcher pid yet, replacing is skipped; a pid of 0 would otherwise turn the last
      // digit of "signal 4999999 0" into PID. The inner loop ends because the marker holds no
      // digits.
      for (size_t at; system_.lastPid() != 0 && (at = entry.find(pid)) != std::string::npos;) {
        entry.replace(at, pid.size(), "PID");
      }
      out.push_back(entry);
    }
    return out;
  }

  pbtest::TempDir tmp_;
  const std::string apps_ = tmp_ / "apps";
  RecordingSystem system_;
  TrustedKeys keys_;
  // Declared after system_ and before manager_, which is built on *network_. Members are destroyed
  // in reverse order, so the manager goes first and never outlives what it refers to.
  std::unique_ptr<NetworkManager> network_;
  std::unique_ptr<CvpkgManager> manager_;
};

// The journal of a start that works, for the app "demo" with uid 1001 as installed() makes it. In
// lowerdir the leftmost layer is on top, so the app's version hides files of the same name in the
// rootfs. /proc is bound before the launcher starts and detached after it, so it does not stay in
// the router's mount table.
std::vector<std::string> startSteps(const AppLayout& a, const std::string& rootfs) {
  const std::string m = a.merged();
  return {"run mount -t overlay overlay -o lowerdir=" + a.versionDir("1") + ":" + rootfs +
              ",upperdir=" + a.upper() + ",workdir=" + a.work() + " " + m,
          "bind /proc " + m + "/proc",
          "start ip netns exec app-demo pb-exec --rootfs " + m +
              " --uid 1001 --cap "
              "CHOWN,DAC_OVERRIDE,FOWNER,FSETID,KILL,SETGID,SETUID,SETPCAP,NET_RAW,SYS_CHROOT "
              "--trace " +
              a.dir() + "/trace/exec-app.log --bind " + a.data() + ":/data --bind " + a.dev() +
              ":/dev --bind /proc:/proc -- "
              "/scripts/start.sh > " +
              a.outputLog(),
          "detach " + m + "/proc"};
}

// Only the sandbox root is mounted in the router's own mount table; the
// launcher binds the rest in a namespace of its own.
std::vector<std::string> teardownSteps(const AppLayout& a) {
  return {"run umount -f " + a.merged()};
}

// Signal 0 delivers nothing and only tests whether the held process can be signalled. KILL comes
// last, after TERM and a wait of up to 1000ms. PID is the marker that journal() puts in.
std::vector<std::string> launcherStop() {
  return {"hold PID", "signal-held PID 0", "signal-held PID TERM", "await-end PID 1000ms",
          "signal-held PID KILL"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every case installs "demo" anew, starts it and then stops it, even after a failed start, since a
// stop must also cope with an app of which only part was set up.
TEST_F(LifecycleSequence, StartAndStop) {
  struct Case {
    const char* name;
    std::function<void(RecordingSystem&, const AppLayout&)> before;
    std::function<std::vector<std::string>(const AppLayout&, const std::string& rootfs)> steps;
    const char* error;  // empty when the start succeeds
    const char* stateAfterStart;
  };
  const Case cases[] = {
      {"fresh start", {}, startSteps, "", kStateRunning},
      {"mounts left by an earlier run are unmounted first",
       [](RecordingSystem& s, const AppLayout& a) {
         s.setMounted(a.merged() + "/data");
         s.setMounted(a.merged());
       },
       [](const AppLayout& a, const std::string& rootfs) {
         // The inner mount has to go first: a mount point cannot be unmounted while another is
         // still mounted beneath it.
         return concat({"run umount -f " + a.merged() + "/data", "run umount -f " + a.merged()},
                       startSteps(a, rootfs));
       },
       "", kStateRunning},
      {"stale pid: a process that is no launcher is left alone",
       [](RecordingSystem&, const AppLayout& a) {
         // The pid is that of this test process, so it is alive but belongs to no launcher. The
         // expected steps are those of a fresh start, without a hold or a signal.
         ASSERT_TRUE(fs::writeFileNoFollow(a.pidFile(), std::to_string(::getpid()), 0644));
       },
       startSteps, "", kStateRunning},
      {"failed launcher start: /proc detached again",
       [](RecordingSystem& s, const AppLayout&) { s.failNextStart("fork: no memory"); }, startSteps,
       "start: fork: no memory", kStateInstalled},
      // Last: the failing mount stays in the rules.
      {"failed overlay mount: nothing bound, nothing started",
       [](RecordingSystem& s, const AppLayout&) {
         // Output and status both reach the error text, as "overlay mount: exit status 32: no
         // overlay".
         s.on({"mount"}, {.output = "no overlay", .status = fail("exit status 32")});
       },
       [](const AppLayout& a, const std::string& rootfs) {
         auto steps = startSteps(a, rootfs);
         // Of the four start steps only the first, the mount command, is tried. There is no /proc
         // to detach, as it was never bound.
         steps.resize(1);
         return steps;
       },
       "overlay mount: exit status 32: no overlay", kStateInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AppLayout a = installed("demo");
    // The fresh start has no preparation, and calling an empty std::function would throw.
    if (c.before) c.before(system_, a);
    // Cleared after the preparation, so that what follows in the journal is the work of Start
    // alone.
    system_.clearJournal();
    const auto started = manager_->Start("demo");
    EXPECT_EQ(started ? "" : started.error().message(), c.error);
    EXPECT_EQ(journal(), c.steps(a, tmp_ / "rootfs"));
    EXPECT_EQ(state("demo"), c.stateAfterStart);

    system_.clearJournal();
    // Only a launcher this process started is signalled, through its held
    // handle, and killed when it has not ended within the grace.
    const bool mounted = system_.mountedOn(a.merged());
    ASSERT_TRUE(manager_->Stop("demo"));
    EXPECT_EQ(journal(), concat(started ? launcherStop() : std::vector<std::string>{},
                                mounted ? teardownSteps(a) : std::vector<std::string>{}));
    EXPECT_EQ(state("demo"), kStateStopped);
    EXPECT_FALSE(stdfs::exists(a.pidFile()));
    // The entry and the directory must both go before the next case: installed() would throw on
    // creating the link if it were still there.
    manager_->registry().remove("demo");
    stdfs::remove_all(a.dir());
  }
}

TEST_F(LifecycleSequence, StopSignalsNoProcessThatIsNoLauncher) {
  const AppLayout a = installed("demo");
  ASSERT_TRUE(fs::writeFileNoFollow(a.pidFile(), std::to_string(::getpid()), 0644));
  system_.clearJournal();
  ASSERT_TRUE(manager_->Stop("demo"));
  // Taking hold of the process is the only step; no signal follows, yet the pid file is removed.
  // No launcher was started here, so journal() has no pid to replace and the real one is compared.
  EXPECT_EQ(journal(), std::vector<std::string>{"hold " + std::to_string(::getpid())});
  EXPECT_FALSE(stdfs::exists(a.pidFile()));
}

TEST_F(LifecycleSequence, StartOfARunningAppIsRefusedBeforeAnyStep) {
  installed("demo");
  ASSERT_TRUE(manager_->Start("demo"));
  system_.clearJournal();
  const auto again = manager_->Start("demo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "app demo is already running (launcher pid " + std::to_string(system_.lastPid()) + ")");
  // The refusal comes before any mount, bind or network command, so the running app's sandbox is
  // not disturbed.
  EXPECT_TRUE(system_.journal().empty());
}

TEST_F(LifecycleSequence, NativeLayoutStopEndsRecordedDaemonsFirst) {
  // At level 2 every recorded pid counts, whoever runs it.
  const AppLayout a = installed("pb-unit-l2-app", [](InstalledApp& app) {
    app.NativeLayout = true;
    app.RuntimeMode = 2;
  });
  stdfs::create_directories(a.nativeAppCache());
  // The number is above the highest pid that Linux hands out (4194304), so it can never be that of
  // a real process. The line end after it must not keep it from being read.
  ASSERT_TRUE(fs::writeFileNoFollow(a.nativeAppCache() + "/d.pid", "4999999\n", 0644));
  // Reported as alive, the daemon still answers signal 0 after the 300ms pause, which is what
  // leads to the final KILL.
  system_.setAlive(4999999);
  system_.clearJournal();
  ASSERT_TRUE(manager_->Stop("pb-unit-l2-app"));
  const std::string v = a.versionDir("1");
  // The host directory carries no marker of the app: its stop script is never run.
  EXPECT_EQ(journal(),
            std::vector<std::string>(
                {"detach-nofollow " + v + "/app/data", "detach-nofollow " + v + "/app/cache",
                 "detach-nofollow " + v + "/app/config", "detach-nofollow " + v + "/log",
                 "signal 4999999 TERM", "pause 300ms", "signal 4999999 0", "signal 4999999 KILL"}));
  EXPECT_FALSE(stdfs::exists(a.nativeAppCache() + "/d.pid"));
}

TEST_F(LifecycleSequence, UnconfirmedLevel2StartTakesNoStep) {
  // The confirmation is left unset, so the start is refused before the journal receives anything.
  installed("demo", [](InstalledApp& app) {
    app.NativeLayout = true;
    app.RuntimeMode = 2;
  });
  system_.clearJournal();
  const auto started = manager_->Start("demo");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "L2 native mode requires per-app risk confirmation");
  EXPECT_TRUE(system_.journal().empty());
}

TEST_F(LifecycleSequence, BootStartBringsUpEveryEnabledAppSideBySide) {
  for (int i = 0; i < 8; ++i) {
    installed("app" + std::to_string(i), [i](InstalledApp& app) {
      app.Enabled = true;
      // Numbers 11 to 18, one for each app; the address follows from the number, so app5 with 16
      // gets 172.18.60.16.
      app.HostNum = 11 + i;
    });
  }
  installed("off", [](InstalledApp& app) { app.Enabled = false; });
  installed("lvl2", [](InstalledApp& app) {
    app.Enabled = true;
    app.NativeLayout = true;
    app.RuntimeMode = 2;
  });
  // Only app3's namespace cannot be created. Its failure must stay its own and leave the other
  // seven running.
  system_.onInputLine("netns add app-app3", {"File exists", fail("exit status 1")});
  system_.clearJournal();
  manager_->StartAll();

  for (int i = 0; i < 8; ++i) {
    const std::string id = "app" + std::to_string(i);
    EXPECT_EQ(state(id), i == 3 ? kStateFailed : kStateRunning) << id;
    if (i != 3) {
      EXPECT_EQ(manager_->registry().find(id)->IP, "172.18.60." + std::to_string(11 + i));
    }
  }
  // An app that is not enabled keeps its state, while one that was tried in vain is marked failed.
  // A plain Start, as tested above, leaves the app installed when the mount or the launcher fails.
  EXPECT_EQ(state("off"), kStateInstalled);
  EXPECT_EQ(state("lvl2"), kStateFailed);
  // Seven launchers, each started once.
  int starts = 0;
  // The apps start side by side, so the order of their entries is not fixed; the launcher starts
  // are counted instead of compared. Each match adds 1.
  for (const auto& step : system_.journal()) starts += step.starts_with("start ip netns exec");
  EXPECT_EQ(starts, 7);
  // The old networks of the sandboxed apps go in one program before any is
  // built again; the level-2 app's set-up deletes its own.
  std::vector<std::string> deletions;
  // For firstBuild, 0 also means that none was seen yet. If no build turns up it stays 0, and the
  // comparison at the end fails.
  size_t firstDeletion = 0, firstBuild = 0;
  const auto programs = system_.programs();
  for (size_t i = 0; i < programs.size(); ++i) {
    if (programs[i].starts_with("ip -force -batch -\nnetns del")) {
      if (deletions.empty()) firstDeletion = i;
      deletions.push_back(programs[i]);
    }
    if (programs[i].starts_with("ip -batch -\nnetns add") && firstBuild == 0) firstBuild = i;
  }
  std::string all = "ip -force -batch -\n";
  for (int i = 0; i < 8; ++i) all += "netns del app-app" + std::to_string(i) + "\n";
  for (int i = 0; i < 8; ++i) all += "link del vapp" + std::to_string(i) + "b\n";
  // A recorded program has no line end after its last line.
  all.pop_back();
  EXPECT_THAT(deletions,
              ElementsAre(all, "ip -force -batch -\nnetns del app-lvl2\nlink del vlvl2b"));
  EXPECT_LT(firstDeletion, firstBuild);
}

TEST_F(LifecycleSequence, InstallThenUninstallOfARunningApp) {
  const std::string package = tmp_ / "demo.cvpkg";
  {
    // The tree is removed and the package's descriptor closed at the end of this block, so Install
    // has only the finished package to work from.
    pbtest::TempDir tree;
    stdfs::create_directories(tree / "demo/scripts");
    ASSERT_TRUE(fs::writeFileNoFollow(tree / "demo/manifest.json",
                                      R"({"id":"demo","version":"1","name":"Demo"})", 0644));
    ASSERT_TRUE(fs::writeFileNoFollow(tree / "demo/scripts/start.sh", "#!/bin/sh\n", 0755));
    UniqueFd out(::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(writeGzTar(tree.path(), out.get()));
  }
  system_.clearJournal();
  const auto result = manager_->Install(package);
  ASSERT_TRUE(result) << result.error().message();
  const AppLayout a = manager_->layout("demo");
  auto steps = journal();
  ASSERT_FALSE(steps.empty());
  // The data directory is handed to the app's uid before the first network command.
  EXPECT_EQ(steps.front(), "chown " + a.data() + " 1001");
  // The rest is the app network, checked with the network manager.
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_TRUE(steps[i].starts_with("run ip")) << steps[i];

  ASSERT_TRUE(manager_->Start("demo"));
  system_.clearJournal();
  manager_->Uninstall("demo");
  steps = journal();
  const std::vector<std::string> stop = concat(launcherStop(), teardownSteps(a));
  // Something must follow the stop, namely the removal of the app's network. This check also keeps
  // the iterator arithmetic below within the vector.
  ASSERT_GT(steps.size(), stop.size());
  // The running app is stopped and unmounted completely before anything else is removed.
  EXPECT_EQ(std::vector(steps.begin(), steps.begin() + stop.size()), stop);
  for (size_t i = stop.size(); i < steps.size(); ++i) {
    EXPECT_TRUE(steps[i].starts_with("run ip")) << steps[i];
  }
  EXPECT_FALSE(stdfs::exists(a.dir()));
  EXPECT_FALSE(manager_->registry().find("demo"));
}

}  // namespace
}  // namespace pb
