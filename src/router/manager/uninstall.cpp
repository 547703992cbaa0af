// SPDX-License-Identifier: Apache-2.0
// Uninstall: every trace the router keeps of an app goes.

#include "common/fs.hpp"
#include "common/fs_tree.hpp"
#include "router/apps/host_dir.hpp"
#include "router/manager/cvpkg_manager.hpp"

namespace pb {

void CvpkgManager::Uninstall(const std::string& appID) {
  // No path is ever built from an id that could leave the apps directory.
  if (!isSingleDirectoryName(appID)) return;
  auto lock = lockApp(appID);
  (void)stopLocked(appID);
  if (const auto app = registry_.find(appID)) {
    deps_.network.ReleaseHost(app->HostNum);
    // Only a host directory that carries this app's own marker is ours; it
    // may stem from an earlier level-2 run of an app at another level now.
    const AppLayout layout = this->layout(appID);
    if (carriesHostDirMarker(layout)) (void)fs::removeAll(layout.hostDir());
  }
  deps_.network.DeleteAppNetwork(appID);
  (void)fs::removeAll(appDir(appID));
  registry_.remove(appID);
  registry_.releaseUID(appID);
  if (installedAppsChanged_) installedAppsChanged_();
}

}  // namespace pb
