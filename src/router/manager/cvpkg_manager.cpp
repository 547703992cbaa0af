// SPDX-License-Identifier: Apache-2.0
#include "router/manager/cvpkg_manager.hpp"

#include "common/fs.hpp"
#include "common/fs_tree.hpp"
#include "router/apps/app_logs.hpp"
#include "router/apps/interrupted_install.hpp"

namespace pb {

// Builds the manager and runs the operations on a whole package or on all apps: creation with its
// start-up repairs, installation, uninstalling everything and clearing logs. create prepares the
// directories, loads the registry and corrects its records before the caller gets the manager.
// Install takes the app's mutex through lockApp and keeps it until it returns. The other members
// are built from references into deps_, so deps_ must be initialised before them.
CvpkgManager::CvpkgManager(ManagerDeps deps)
    : deps_(std::move(deps)),
      registry_(deps_.appsDir,
                [&sys = deps_.sys](int uid) { return sys.uidBusy(static_cast<uid_t>(uid)); }),
      installer_({registry_, deps_.network, deps_.sys, deps_.keys, deps_.tempDir}),
      sandbox_({registry_, deps_.rootfs, deps_.runner, deps_.sys, deps_.execPath}),
      hostRun_({registry_, deps_.runner, deps_.sys, deps_.execPath, deps_.runCgroup}) {}

Result<std::unique_ptr<CvpkgManager>> CvpkgManager::create(ManagerDeps deps,
                                                           const StartupRepairs& repairs) {
  if (auto s = fs::makeDirs(deps.appsDir); !s) return std::unexpected(s.error());
  if (auto s = fs::makeDirs(deps.rootfs); !s) return std::unexpected(s.error());
  (void)fs::removeAll(deps.tempDir);
  if (auto s = fs::makeDirs(deps.tempDir, 0700); !s) return std::unexpected(s.error());
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<CvpkgManager> manager(new CvpkgManager(std::move(deps)));
  Registry& registry = manager->registry_;
  registry.load();
  removeInterruptedInstalls(registry);

  // Verification reads whole trees: done on copies, outside the lock. Only
  // the signature status changes; grants stay as they were at installation.
  for (const auto& id : registry.ids()) {
    auto app = registry.find(id);
    if (!app) continue;
    const AppLayout layout = registry.layout(id);
    const VerifyResult verified =
        VerifyPackage(manager->deps_.keys, layout.versionDir(app->Version), id, app->FinalPerms);
    const bool finishedRun =
        repairs.finishUnfinishedRun && repairs.finishUnfinishedRun(*app, layout.dir());
    registry.locked([&](Registry::Index& index, Registry::UIDMap&) {
      auto& record = index.at(id);
      record.ManifestSignatureStatus = verified.ManifestSignatureStatus;
      record.ManifestSignatureError = verified.ManifestSignatureError;
      if (finishedRun) record.State = kStateStopped;
    });
  }
  registry.saveIndex();
  return manager;
}

Result<InstallResult> CvpkgManager::Install(const std::string& archivePath,
                                            const AppAdmission& admit) {
  // The app id is known only from the unpacked manifest, so this runs before the app's lock can be
  // taken.
  auto package = installer_.Unpack(archivePath, admit);
  if (!package) return std::unexpected(package.error());
  const std::string& id = package->manifest.id;
  auto lock = lockApp(id);
  // The callback uses stopLocked because this thread already holds the app's mutex: Stop would
  // lock it a second time, and std::mutex is not recursive.
  auto placed = installer_.Place(std::move(*package), [&] { (void)stopLocked(id); });
  if (placed && installedAppsChanged_) installedAppsChanged_();
  return placed;
}

std::vector<std::string> CvpkgManager::UninstallAll() {
  std::vector<std::string> ids = registry_.ids();
  for (const auto& id : ids) Uninstall(id);
  return ids;
}

int CvpkgManager::ClearLogs() {
  int cleared = 0;
  for (const auto& id : registry_.ids()) cleared += clearAppLogs(layout(id));
  return cleared;
}

// The key is a sanitised name cut to 12 characters: com.example.one and com.example.two both give
// app-com-example- and so wait for each other.
std::unique_lock<std::mutex> CvpkgManager::lockApp(const std::string& appID) {
  std::mutex* appMutex = nullptr;
  {
    // Guards only the map and is released before the app's mutex is waited for, so one busy app
    // does not hold up the others.
    std::lock_guard lock(appLocksMutex_);
    // Ids that map to one network namespace share a lock: an install must see
    // the record of a look-alike id installed at the same moment.
    auto& slot = appLocks_[namespaceName(appID)];
    if (!slot) slot = std::make_unique<std::mutex>();
    appMutex = slot.get();
  }
  return std::unique_lock(*appMutex);
}

}  // namespace pb
