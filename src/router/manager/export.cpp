// SPDX-License-Identifier: Apache-2.0
// Export: the installed version of an app as a .vpk delivery package.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs_tree.hpp"
#include "common/unique_fd.hpp"
#include "common/vpk.hpp"
#include "router/manager/cvpkg_manager.hpp"

namespace pb {

// Packs the current version of an installed app into a gzip tar. The version tree is copied into a
// temporary directory, under a folder named after the app id, and that directory is then archived
// to outputPath.
Status CvpkgManager::ExportToVpk(const std::string& appID, const std::string& outputPath) {
  if (!registry_.find(appID)) return failf("app not installed: {}", appID);
  auto versionDir = resolveCurrent(layout(appID));
  if (!versionDir) return std::unexpected(versionDir.error());
  auto staging = fs::TempDir::create("pb-export-");
  if (!staging) return std::unexpected(staging.error());

  if (auto s = fs::copyTree(*versionDir, staging->path() + "/" + appID); !s) {
    return std::unexpected(s.error().wrap("copy version"));
  }
  // Opened only after the copy succeeded, so an earlier failure leaves an existing file at
  // outputPath untruncated.
  UniqueFd out(::open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return std::unexpected(sysError("open " + outputPath, errno));
  return writeGzTar(staging->path(), out.get());
}

}  // namespace pb
