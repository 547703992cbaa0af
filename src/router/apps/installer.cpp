// SPDX-License-Identifier: Apache-2.0
#include "router/apps/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"
#include "common/fs_beneath.hpp"
#include "common/fs_tree.hpp"
#include "common/go_text.hpp"
#include "common/manifest.hpp"
#include "common/vpk.hpp"
#include "router/apps/app_layout.hpp"
#include "router/apps/interrupted_install.hpp"

namespace pb {

namespace {

struct PackageRoot {
  std::string dir;
  std::string firstEntry;
};

Result<PackageRoot> findPackageRoot(const std::string& extracted) {
  std::vector<std::string> names;
  std::vector<bool> isDir;
  if (auto s = fs::walk(extracted,
                        [&](const std::string& rel, const struct stat& st) {
                          if (rel.find('/') != std::string::npos) return;
                          names.push_back(rel);
                          isDir.push_back(S_ISDIR(st.st_mode));
                        });
      !s) {
    return std::unexpected(s.error());
  }
  const std::string first = names.empty() ? "" : names.front();
  if (names.size() == 1 && isDir.front()) return PackageRoot{extracted + "/" + first, first};
  struct stat st {};
  if (::stat((extracted + "/manifest.json").c_str(), &st) == 0)
    return PackageRoot{extracted, first};
  return fail("invalid cvpkg: expected app directory or root manifest.json");
}

// Scripts and programs must run; everything else must at least be readable.
void fixPermissions(const std::string& versionDir) {
  (void)fs::walkAt(versionDir, [&](const fs::WalkEntry& entry) {
    if (!S_ISREG(entry.st.st_mode)) return;
    auto file = fs::openRegularAt(entry.dirFd, entry.name, O_RDONLY, entry.relative);
    if (!file) return;
    const bool runnable =
        entry.relative.starts_with("scripts/") || entry.relative.starts_with("app/bin/");
    ::fchmod(file->get(), (entry.st.st_mode & 07777) | (runnable ? 0555 : 0444));
  });
}

Status pointCurrentAt(const AppLayout& layout, const std::string& versionName) {
  const std::string link = layout.current();
  ::unlink(link.c_str());
  while (::symlink(versionName.c_str(), link.c_str()) != 0) {
    if (errno != EINTR)
      return std::unexpected(sysError("symlink " + link, errno).wrap("symlink current"));
  }
  return {};
}

}  // namespace

// A reinstall keeps the app's host number and so its address: a network
// already in place for that address is the one a rebuild would make, and
// is kept, so a failing rebuild can never take a working network away.
Result<AppNetwork> Installer::keepAppNetwork(const std::string& appID, int hostNum) {
  NetworkManager& network = deps_.network;
  const std::string ip = network.IPForHost(hostNum);
  if (network.AppNetworkInPlace(appID, ip)) return AppNetwork{namespaceName(appID), ip, hostNum};
  auto rebuilt = network.SetupAppNetworkWithIP(appID, ip);
  if (rebuilt) rebuilt->hostNum = hostNum;
  return rebuilt;
}

json::Ordered toJson(const InstallResult& r) {
  json::Ordered o;
  o["AppID"] = r.AppID;
  o["Version"] = r.Version;
  o["FinalPerms"] = json::listOrNull(r.FinalPerms);
  o["UnmetPerms"] = json::listOrNull(r.UnmetPerms);
  o["HasHostClaim"] = r.HasHostClaim;
  o["IP"] = r.IP;
  o["UID"] = r.UID;
  return o;
}

Result<UnpackedPackage> Installer::Unpack(const std::string& archivePath,
                                          const AppAdmission& admit) {
  // The extraction directory goes on every way out of the install.
  auto temp = fs::TempDir::create("pb-install-", deps_.tempDir);
  if (!temp) return std::unexpected(temp.error());

  if (auto s = extractTarGz(archivePath, temp->path()); !s) {
    return std::unexpected(s.error().wrap("extract"));
  }
  auto root = findPackageRoot(temp->path());
  if (!root) return std::unexpected(root.error());

  auto manifestText = fs::readFile(root->dir + "/manifest.json");
  if (!manifestText) return std::unexpected(manifestText.error().wrap("read manifest"));
  auto manifest = parseManifest(*manifestText);
  if (!manifest) return std::unexpected(manifest.error().wrap("parse manifest"));
  const bool nativeLayout = completeManifest(*manifest, root->firstEntry);
  if (!manifestComplete(*manifest)) return fail("manifest missing app name/id or version");
  const std::string id = manifest->id;
  // The id becomes a directory name below the apps directory and, at level 2,
  // on the host: it must never lead outside them.
  if (!isSingleDirectoryName(id)) {
    return failf("invalid app id {}: must be a single directory name", gotext::quote(id));
  }
  if (!isSingleDirectoryName(versionDirName(manifest->version))) {
    return failf("invalid version {}: must fit in a directory name",
                 gotext::quote(manifest->version));
  }
  // The manifest checked is the one installed: the one at the package root
  // after extraction, whatever else the archive carries.
  if (admit) {
    if (auto s = admit(id); !s) return std::unexpected(s.error());
  }

  VerifyResult verified = VerifyPackage(deps_.keys, root->dir, id, manifest->permissions);
  return UnpackedPackage{std::move(*temp), root->dir, std::move(*manifest), nativeLayout,
                         std::move(verified)};
}

// Two apps must never share a network namespace. Checked where the caller's
// lock, taken per namespace, keeps an install of a look-alike id from
// registering between this check and this install's own record.
Status Installer::refuseSharedNamespace(const std::string& id) {
  const std::string sanitized = sanitizeAppID(id);
  std::string clash;
  deps_.registry.locked([&](Registry::Index& index, Registry::UIDMap&) {
    for (const auto& [other, app] : index) {
      if (other != id && sanitizeAppID(other) == sanitized) clash = other;
    }
  });
  if (!clash.empty()) {
    return failf("app id {} would share network namespace app-{} with installed app {}",
                 gotext::quote(id), sanitized, gotext::quote(clash));
  }
  return {};
}

Result<InstallResult> Installer::Place(UnpackedPackage&& package,
                                       const std::function<void()>& stopRunning) {
  Registry& registry = deps_.registry;
  const CvpkgManifest& manifest = package.manifest;
  const VerifyResult& verified = package.verified;
  const std::string& id = manifest.id;
  if (auto s = refuseSharedNamespace(id); !s) return std::unexpected(s.error());
  const auto existing = registry.find(id);
  const AppLayout layout = registry.layout(id);
  InstallInProgress progress(layout, existing.has_value());
  const int uid = registry.assignUID(id);
  const std::string versionName = versionDirName(manifest.version);
  const std::string versionDir = layout.versionDir(manifest.version);
  (void)fs::makeDirs(layout.data());
  (void)deps_.sys.chown(layout.data(), static_cast<uid_t>(uid));

  // A running app would have its files replaced under it.
  if (existing && existing->State == kStateRunning) stopRunning();

  // The previous version stays until the new one is complete, so a failed
  // reinstall leaves a startable app.
  const auto previous = resolveCurrent(layout);
  const bool versionInUse = (previous && *previous == versionDir) ||
                            (existing && layout.versionDir(existing->Version) == versionDir);
  if (!versionInUse) progress.newVersionDir(versionDir);
  (void)fs::makeDirs(versionDir);
  // Renamed, not written a second time: the extraction directory lies on the
  // same file system as the apps and goes when the install ends.
  if (auto s = fs::copyTree(package.root, versionDir, {.owner = std::nullopt, .moveFiles = true});
      !s) {
    return std::unexpected(s.error().wrap("copy"));
  }
  fixPermissions(versionDir);

  auto network = existing && existing->HostNum > 0 ? keepAppNetwork(id, existing->HostNum)
                                                   : deps_.network.SetupAppNetworkWithHostNum(id);
  if (!network) return std::unexpected(network.error().wrap("setup network"));

  if (auto s = pointCurrentAt(layout, versionName); !s) return std::unexpected(s.error());
  if (previous && *previous != versionDir) (void)fs::removeAll(*previous);
  (void)fs::removeAll(layout.upper());
  (void)fs::makeDirs(layout.upper());
  (void)fs::makeDirs(layout.data());

  InstalledApp app;
  app.ID = id;
  app.Name = manifest.name;
  app.Version = manifest.version;
  app.Architectures = manifest.architectures;
  app.InstalledAt = timetext::now();
  app.Enabled = true;
  app.State = kStateInstalled;
  app.Port = static_cast<int>(manifestPort(manifest));
  app.UID = uid;
  app.HostNum = network->hostNum;
  // A new version keeps the origin of the one it replaces.
  if (existing) app.PagePort = existing->PagePort;
  app.IP = network->ip;
  app.FinalPerms = verified.FinalPermissions;
  app.UnmetPerms = verified.UnmetPermissions;
  app.ManifestSignatureStatus = verified.ManifestSignatureStatus;
  app.ManifestSignatureError = verified.ManifestSignatureError;
  app.HasHostClaim = verified.HasHostClaim;
  app.NativeLayout = package.nativeLayout;
  if (verified.HasHostClaim && verified.HostClaim) app.GWID = verified.HostClaim->gwid;
  registry.put(app);
  progress.commit();

  return InstallResult{app.ID,           app.Version, app.FinalPerms, app.UnmetPerms,
                       app.HasHostClaim, app.IP,      app.UID};
}

}  // namespace pb
