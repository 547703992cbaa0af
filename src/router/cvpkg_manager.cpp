/*
 * Builds the manager in one pass: make both directories, load the index, run the repairs on each
 * record, then save the index once. A directory that cannot be made ends creation with its error
 * before anything is loaded. Repair results go back into the registry by id, each in a short
 * locked step.
 */
#include "router/cvpkg_manager.hpp"

#include "common/fs.hpp"

namespace pb {

CvpkgManager::CvpkgManager(std::string appsDir, std::string rootfs, NetworkManager& nm)
    : registry_(std::move(appsDir)), rootfs_(std::move(rootfs)), nm_(nm) {}

Result<std::unique_ptr<CvpkgManager>> CvpkgManager::create(std::string appsDir, std::string rootfs,
                                                           NetworkManager& nm,
                                                           const StartupRepairs& repairs) {
  if (auto s = fs::makeDirs(appsDir); !s) return std::unexpected(s.error());
  if (auto s = fs::makeDirs(rootfs); !s) return std::unexpected(s.error());
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<CvpkgManager> manager(new CvpkgManager(std::move(appsDir), std::move(rootfs), nm));
  Registry& registry = manager->registry_;
  registry.load();

  // Verification reads whole trees: done on copies, outside the lock.
  for (const auto& id : registry.ids()) {
    auto app = registry.find(id);
    if (!app) continue;
    const std::string appDir = registry.appDir(id);
    // An empty std::function tests false, so a caller may leave out either repair.
    if (repairs.refreshSignature) {
      InstalledApp refreshed = *app;
      repairs.refreshSignature(refreshed, appDir + "/v" + app->Version);
      registry.locked([&](Registry::Index& index, Registry::UIDMap&) {
        auto& record = index.at(id);
        // Only the two signature fields are copied back; the rest of the record stays as the
        // registry holds it.
        record.ManifestSignatureStatus = refreshed.ManifestSignatureStatus;
        record.ManifestSignatureError = refreshed.ManifestSignatureError;
      });
    }
    if (repairs.finishUnfinishedRun && repairs.finishUnfinishedRun(*app, appDir)) {
      registry.locked([&](Registry::Index& index, Registry::UIDMap&) {
        index.at(id).State = kStateStopped;
      });
    }
  }
  registry.saveIndex();
  return manager;
}

}  // namespace pb
