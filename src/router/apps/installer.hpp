// SPDX-License-Identifier: Apache-2.0
#pragma once
// Install: a package archive on disk becomes an installed app, in two
// steps. Unpacking reads and checks the package without touching anything
// of the app; placing puts it in as the app, under the app's lock, which
// the manager holds.

#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fs_tree.hpp"
#include "common/manifest.hpp"
#include "router/apps/registry.hpp"
#include "router/apps/verify.hpp"
#include "router/network/network.hpp"
#include "router/sys/system_calls.hpp"

namespace pb {

struct InstallResult {
  std::string AppID;
  std::string Version;
  std::vector<std::string> FinalPerms;
  std::vector<std::string> UnmetPerms;
  bool HasHostClaim = false;
  std::string IP;
  int UID = 0;
};
json::Ordered toJson(const InstallResult& result);

// May refuse an app by its id, with the error that says why.
using AppAdmission = std::function<Status(const std::string& appID)>;

// A package extracted and checked; its extraction tree goes with it.
struct UnpackedPackage {
  fs::TempDir extracted;
  std::string root;  // the package root within `extracted`
  CvpkgManifest manifest;
  bool nativeLayout = false;
  VerifyResult verified;
};

struct InstallerDeps {
  Registry& registry;
  NetworkManager& network;
  SystemCalls& sys;
  const TrustedKeys& keys;
  // Extraction trees are made here.
  std::string tempDir;
};

class Installer {
 public:
  explicit Installer(InstallerDeps deps) : deps_(std::move(deps)) {}

  // Extracts the archive and checks its manifest: a usable id and version,
  // `admit`'s consent for the id of the manifest that will be installed; then
  // verifies the package.
  Result<UnpackedPackage> Unpack(const std::string& archivePath, const AppAdmission& admit);
  // Puts the package in place as its app, unless another app already has
  // its network namespace name. The caller holds the app's lock;
  // `stopRunning` stops the app, and is called when it runs. The package's
  // files are moved into the version directory, not copied: it is used up.
  Result<InstallResult> Place(UnpackedPackage&& package, const std::function<void()>& stopRunning);

 private:
  Status refuseSharedNamespace(const std::string& id);
  Result<AppNetwork> keepAppNetwork(const std::string& appID, int hostNum);

  InstallerDeps deps_;
};

}  // namespace pb
