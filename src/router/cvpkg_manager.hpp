#pragma once
// The package manager: owns the registry and performs every lifecycle
// operation on apps (install, start, stop, uninstall, export).

#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "router/network.hpp"
#include "router/registry.hpp"

namespace pb {

// Start-up work done on each loaded record before the registry is first saved.
struct StartupRepairs {
  // Re-verifies the installed tree and updates the signature status fields.
  std::function<void(InstalledApp&, const std::string& versionDir)> refreshSignature;
  // Finishes a host-native run left unfinished; true when one was finished.
  std::function<bool(const InstalledApp&, const std::string& appDir)> finishUnfinishedRun;
};

class CvpkgManager {
 public:
  // Creates the apps and base root directories, loads the registry, applies
  // the start-up repairs and writes index.json once.
  static Result<std::unique_ptr<CvpkgManager>> create(std::string appsDir, std::string rootfs,
                                                      NetworkManager& nm,
                                                      const StartupRepairs& repairs);

  Registry& registry() { return registry_; }
  NetworkManager& network() { return nm_; }
  const std::string& rootfs() const { return rootfs_; }
  const std::string& appsDir() const { return registry_.appsDir(); }

 private:
  CvpkgManager(std::string appsDir, std::string rootfs, NetworkManager& nm);

  Registry registry_;
  std::string rootfs_;
  NetworkManager& nm_;
};

}  // namespace pb
