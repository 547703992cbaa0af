// SPDX-License-Identifier: Apache-2.0
// Start and stop under the app's lock: level 2 on the host, the other levels
// in the sandbox; the boot start and the restart of running apps.

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/parallel.hpp"
#include "router/apps/native_layout.hpp"
#include "router/manager/cvpkg_manager.hpp"

namespace pb {

namespace {

constexpr unsigned kBootStartsPerCore = 2;

}  // namespace

Status CvpkgManager::Start(const std::string& appID) {
  auto lock = lockApp(appID);
  auto started = startLocked(appID);
  for (const auto& hook : appStarted_) hook(appID);
  return started;
}

Status CvpkgManager::startLocked(const std::string& appID) {
  const auto found = registry_.find(appID);
  if (!found) return failf("app not installed: {}", appID);
  const InstalledApp app = *found;
  // One run at a time: a start never orphans a level-2 run still open, whose
  // rules and processes only its finish can undo.
  if (hostRun_.HasOpenRun(appID)) {
    if (app.State == kStateRunning) return failf("app {} is already running; stop it first", appID);
    hostRun_.Stop(app);
  }
  if (app.RuntimeMode == 2) return hostRun_.Start(app);
  return sandbox_.Start(app);
}

Status CvpkgManager::Stop(const std::string& appID) {
  auto lock = lockApp(appID);
  return stopLocked(appID);
}

Status CvpkgManager::stopLocked(const std::string& appID) {
  const auto app = registry_.find(appID);
  if (!app) return fail("not installed");
  for (const auto& hook : appStopping_) hook(appID);
  // A level-2 run left open is finished whatever the app's level is now.
  if (app->RuntimeMode == 2 || hostRun_.HasOpenRun(appID)) {
    hostRun_.Stop(*app);
  } else if (app->NativeLayout) {
    stopNativeProcesses(deps_.sys, layout(appID), *app);
  }
  // Whatever the level, a launcher and processes of the app's uid may be left.
  sandbox_.Stop(*app);
  for (const auto& hook : appStopped_) hook(appID);
  return {};
}

void CvpkgManager::FinishOpenL2Run(const std::string& appID) {
  auto lock = lockApp(appID);
  const auto app = registry_.find(appID);
  if (app && app->State != kStateRunning && hostRun_.HasOpenRun(appID)) hostRun_.Stop(*app);
}

bool CvpkgManager::bootStop(const std::string& appID, const AppAdmission& admit) {
  if (!registry_.find(appID)) return false;
  (void)Stop(appID);
  if (auto admitted = admit ? admit(appID) : Status{}; !admitted) {
    std::fprintf(stderr, "[pb] start %s: %s\n", appID.c_str(), admitted.error().message().c_str());
    return false;
  }
  return true;
}

void CvpkgManager::bootRebuildAndStart(const std::string& appID, bool oldNetworkDeleted) {
  const auto app = registry_.find(appID);
  if (!app) return;
  const auto markFailed = [&] {
    registry_.locked([&](Registry::Index& index, Registry::UIDMap&) {
      if (auto it = index.find(appID); it != index.end()) it->second.State = kStateFailed;
    });
  };
  if (app->HostNum > 0) {
    const std::string ip = deps_.network.IPForHost(app->HostNum);
    auto network = oldNetworkDeleted ? deps_.network.AddAppNetwork(appID, ip)
                                     : deps_.network.SetupAppNetworkWithIP(appID, ip);
    if (!network) {
      std::fprintf(stderr, "[pb] rebuild netns %s: %s\n", appID.c_str(),
                   network.error().message().c_str());
      return markFailed();
    }
    registry_.locked([&](Registry::Index& index, Registry::UIDMap&) {
      if (auto it = index.find(appID); it != index.end()) it->second.IP = network->ip;
    });
  }
  if (auto s = Start(appID); !s) {
    std::fprintf(stderr, "[pb] start %s: %s\n", appID.c_str(), s.error().message().c_str());
    markFailed();
  }
}

void CvpkgManager::StartAll(const AppAdmission& admit) {
  // A level-2 run snapshots and later restores the whole host, so those
  // starts (and the finish of a run left open) go one at a time, after the
  // sandboxed apps, where no other app's set-up can show up in a snapshot.
  std::vector<std::string> sandboxed, onHost;
  for (const auto& id : registry_.ids()) {
    const auto app = registry_.find(id);
    if (!app || !app->Enabled) continue;
    (app->RuntimeMode == 2 || hostRun_.HasOpenRun(id) ? onHost : sandboxed).push_back(id);
  }
  // Mostly waiting on programs and on apps to end: a few per core.
  const size_t limit = std::max(2U, std::thread::hardware_concurrency()) * kBootStartsPerCore;
  // Every sandboxed app is stopped before any network is rebuilt, so the old
  // networks go in one program, which the kernel clears far faster than one
  // network at a time.
  std::vector<char> goOn(sandboxed.size(), 0);
  forEachConcurrently(sandboxed.size(), limit,
                      [&](size_t i) { goOn[i] = bootStop(sandboxed[i], admit); });
  std::vector<std::string> rebuilt;
  for (size_t i = 0; i < sandboxed.size(); ++i) {
    const auto app = registry_.find(sandboxed[i]);
    if (goOn[i] && app && app->HostNum > 0) rebuilt.push_back(sandboxed[i]);
  }
  deps_.network.DeleteAppNetworks(rebuilt);
  forEachConcurrently(sandboxed.size(), limit, [&](size_t i) {
    if (goOn[i]) bootRebuildAndStart(sandboxed[i], true);
  });
  for (const auto& id : onHost) {
    if (bootStop(id, admit)) bootRebuildAndStart(id, false);
  }
  registry_.saveIndex();
}

RestartOutcome CvpkgManager::RestartRunning() {
  RestartOutcome outcome;
  for (const auto& id : registry_.ids()) {
    const auto app = registry_.find(id);
    if (!app || app->State != kStateRunning) continue;
    if (auto s = Stop(id); !s) {
      outcome.failed.push_back(id + ":" + s.error().message());
      continue;
    }
    if (auto s = Start(id); !s) {
      outcome.failed.push_back(id + ":" + s.error().message());
    } else {
      outcome.restarted.push_back(id);
    }
  }
  return outcome;
}

}  // namespace pb
