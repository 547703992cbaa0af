// SPDX-License-Identifier: Apache-2.0
#include "router/apps/native_layout.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/fs.hpp"
#include "common/fs_beneath.hpp"
#include "common/fs_tree.hpp"
#include "router/apps/pid_file.hpp"

namespace pb {

namespace {

constexpr std::chrono::milliseconds kTermGrace{300};
// The environment file's name in the app-config state directory.
constexpr const char* kEnvironmentName = "environment";

// The pid files an app keeps, in the order they are looked at.
std::vector<std::string> pidFiles(const std::string& dir) {
  std::vector<std::string> files;
  (void)fs::walk(dir, [&](const std::string& rel, const struct stat& st) {
    if (rel.find('/') == std::string::npos && rel.ends_with(".pid") && !S_ISDIR(st.st_mode)) {
      files.push_back(dir + "/" + rel);
    }
  });
  return files;
}

// The files are written by the app: at levels 0 and 1 a pid counts only while
// it names a process of the app's own user, so an app cannot make the router
// signal (or wait for) somebody else's process.
bool counts(const InstalledApp& app, long pid) {
  if (app.RuntimeMode == 2) return true;
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 &&
         st.st_uid == static_cast<uid_t>(app.UID);
}

}  // namespace

void prepareNativeState(const InstalledApp& app, const AppLayout& layout,
                        const std::string& versionDir) {
  const uid_t uid = static_cast<uid_t>(app.UID);
  const fs::EntrySetup owned{.owner = uid};
  for (const char* dir : {appdir::kNativeAppData, appdir::kNativeAppCache, appdir::kNativeAppConfig,
                          appdir::kNativePkgLog}) {
    (void)fs::ensureDirBeneath(layout.dir(), dir, owned);
  }
  // First start: the state begins as the package's own data and configuration.
  for (const auto& [state, source] : {std::pair{appdir::kNativeAppData, "app/data"},
                                      std::pair{appdir::kNativeAppConfig, "app/config"}}) {
    if (!fs::isEmptyDir(layout.at(state))) continue;
    auto packaged = fs::openDirBeneath(versionDir, source);
    auto target = fs::ensureDirBeneath(layout.dir(), state, owned);
    if (!packaged || !target) continue;
    (void)fs::copyTreeAt(packaged->get(), target->get(), versionDir + "/" + source,
                         layout.at(state), {.owner = uid});
  }
  // The file is bound into the sandbox as it stands: anything but a regular
  // file there (a link to a host file above all) gives way to the defaults.
  if (auto config = fs::ensureDirBeneath(layout.dir(), appdir::kNativeAppConfig, owned)) {
    struct stat st {};
    if (::fstatat(config->get(), kEnvironmentName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      const auto defaults = fs::readRegularNoFollow(versionDir + "/app/.env");
      if (auto file = fs::createFileForWriting(config->get(), kEnvironmentName, 0644,
                                               layout.nativeEnvironment())) {
        (void)fs::writeAll(file->get(), defaults ? *defaults : "");
        bestEffort(::fchown(file->get(), uid, uid));
      }
    }
  }
  for (const char* name : {"app/.env", "app/environment"}) {
    if (auto fd = fs::openRegularNoFollow(versionDir + "/" + name, O_RDONLY)) {
      struct stat fileStat {};
      ::fstat(fd->get(), &fileStat);
      bestEffort(::fchown(fd->get(), uid, uid));
      ::fchmod(fd->get(), (fileStat.st_mode & 07777) | 0600);
    }
  }
  bestEffort(::lchown((versionDir + "/app").c_str(), uid, uid));
  for (const char* dir : {"", "/.pkg", "/.pkg/app/data", "/.pkg/app/cache", "/.pkg/app/config",
                          "/.pkg/log", "/config", "/cache", "/log"}) {
    (void)fs::ensureDirBeneath(layout.merged(), app.ID + dir, {});
  }
}

bool nativeProcessAlive(SystemCalls& sys, const AppLayout& layout, const InstalledApp& app) {
  for (const auto& file : pidFiles(layout.nativeAppCache())) {
    const long pid = readPidFile(file).value_or(0);
    if (pid > 0 && counts(app, pid) && sys.signal(static_cast<pid_t>(pid), 0)) return true;
  }
  return false;
}

void stopNativeProcesses(SystemCalls& sys, const AppLayout& layout, const InstalledApp& app) {
  const auto allPidFiles = [&] {
    std::vector<std::string> files;
    for (const auto& dir :
         {layout.nativeAppCache(), layout.nativeAppData(), layout.nativePkgLog()}) {
      for (auto& f : pidFiles(dir)) files.push_back(std::move(f));
    }
    return files;
  };
  for (const auto& file : allPidFiles()) {
    const long pid = readPidFile(file).value_or(0);
    if (pid > 1 && counts(app, pid)) (void)sys.signal(static_cast<pid_t>(pid), SIGTERM);
  }
  sys.pause(kTermGrace);
  for (const auto& file : allPidFiles()) {
    const long pid = readPidFile(file).value_or(0);
    if (pid > 1 && counts(app, pid) && sys.signal(static_cast<pid_t>(pid), 0)) {
      (void)sys.signal(static_cast<pid_t>(pid), SIGKILL);
    }
    ::unlink(file.c_str());
  }
}

}  // namespace pb
