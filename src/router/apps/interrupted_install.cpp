// SPDX-License-Identifier: Apache-2.0
#include "router/apps/interrupted_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "common/fs.hpp"
#include "common/fs_tree.hpp"
#include "common/log.hpp"
#include "router/apps/registry.hpp"

namespace pb {

namespace {

// Keeps a marker in an app's directory while an install writes there, and clears up after installs
// that did not finish. The guard sets the marker and, when destroyed uncommitted, undoes what the
// install wrote; the sweep at start looks for markers left behind and lets the registry decide
// between dropping the whole directory and dropping only stray versions. Errors from the file
// system are not reported.
bool isRegularNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_directory() follows links, so links are ruled out separately: a link to a directory is
    // never listed for removal.
    if (it->is_directory(ec) && !it->is_symlink(ec)) names.push_back(it->path().filename());
  }
  return names;
}

// Version directories the install may have been writing: every "v…"
// directory but the one of the record and the one `current` names.
void removeStrayVersions(const AppLayout& layout, const InstalledApp& app) {
  const auto current = resolveCurrent(layout);
  for (const auto& name : subdirectories(layout.dir())) {
    const std::string path = layout.dir() + "/" + name;
    if (!name.starts_with("v") || name == versionDirName(app.Version)) continue;
    if (current && *current == path) continue;
    PB_LOG("[cvpkg] removing {}: left by an interrupted install", path);
    (void)fs::removeAll(path);
  }
}

}  // namespace

InstallInProgress::InstallInProgress(const AppLayout& layout, bool registered)
    : layout_(layout), registered_(registered) {
  (void)fs::makeDirs(layout.dir());
  (void)fs::writeFileAtomic(layout.at(appdir::kInstalling), "");
}

InstallInProgress::~InstallInProgress() {
  if (!committed_) {
    if (!registered_) {
      (void)fs::removeAll(layout_.dir());
      // The marker lies inside the removed directory, so it needs no unlink of its own.
      return;
    }
    // Empty when the install writes into a version already in use, which then stays.
    if (!newVersionDir_.empty()) (void)fs::removeAll(newVersionDir_);
  }
  ::unlink(layout_.at(appdir::kInstalling).c_str());
}

void removeInterruptedInstalls(Registry& registry) {
  for (const auto& id : subdirectories(registry.appsDir())) {
    const AppLayout layout = registry.layout(id);
    if (!isRegularNoFollow(layout.at(appdir::kInstalling))) continue;
    if (const auto app = registry.find(id)) {
      removeStrayVersions(layout, *app);
      ::unlink(layout.at(appdir::kInstalling).c_str());
    } else {
      PB_LOG("[cvpkg] removing {}: an install of an unregistered app was interrupted",
             layout.dir());
      (void)fs::removeAll(layout.dir());
    }
  }
}

}  // namespace pb
