// Host-native (runtime level 2) start and stop.

#include "router/cvpkg_manager.hpp"

namespace pb {

Status CvpkgManager::startHostNative(const InstalledApp& app) {
  return failf("host-native start of {}: runtime level 2 is not available yet", app.ID);
}

void CvpkgManager::stopHostNative(const InstalledApp&) {}

}  // namespace pb
