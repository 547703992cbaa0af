// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where everything of one installed app lives. The app directory APPS/ID
// holds the installed version (v<version>, named by the `current` link), the
// overlay's upper and work directories and its mount point `merged`, the
// app's persistent `data` and its device nodes, the launcher's pid file and
// output log, the state directories of a native package layout and the
// records of its level-2 runs. A level-2 run also claims /ID on the host,
// marked as the app's own. These are names only: nothing here but
// resolveCurrent touches the disk.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pb {

// Names relative to the app directory, for the calls that create or open
// entries beneath it without following links.
namespace appdir {
inline constexpr const char* kData = "data";
inline constexpr const char* kDev = "dev";
inline constexpr const char* kDevShm = "dev/shm";
inline constexpr const char* kConfig = "config";
inline constexpr const char* kCache = "cache";
inline constexpr const char* kLog = "log";
inline constexpr const char* kMerged = "merged";
inline constexpr const char* kUpper = "upper";
inline constexpr const char* kWork = "work";
inline constexpr const char* kCurrent = "current";
inline constexpr const char* kPidFile = "app.pid";
inline constexpr const char* kOutputLog = "app.stdout.log";
// The state of a native package layout, kept apart from the version tree so
// it survives a reinstall.
inline constexpr const char* kNativeState = "native-state";
inline constexpr const char* kNativeAppData = "native-state/app-data";
inline constexpr const char* kNativeAppCache = "native-state/app-cache";
inline constexpr const char* kNativeAppConfig = "native-state/app-config";
inline constexpr const char* kNativeEnvironment = "native-state/app-config/environment";
inline constexpr const char* kNativePkgLog = "native-state/pkg-log";
// Root's alone and bound nowhere into the sandbox: the exec trace and the
// router's notes on the audit log.
inline constexpr const char* kTrace = "trace";
inline constexpr const char* kL2Current = "l2-current";
inline constexpr const char* kL2Runs = "l2-runs";
// Present while an install is under way; one found at start marks an install
// a crash cut short.
inline constexpr const char* kInstalling = ".pb-installing";
}  // namespace appdir

// The marker file in a host directory a level-2 run claimed; it holds the id.
inline constexpr const char* kHostDirMarker = ".proofbed-l2";

// "v<version>": the name of an installed version's directory.
std::string versionDirName(const std::string& version);

// "/<id>": where a level-2 run places the app on the host.
std::string hostDirFor(const std::string& appID);

// True when `id` can name one directory: not empty, ".", "..", and no "/" or NUL.
bool isSingleDirectoryName(const std::string& id);

class AppLayout {
 public:
  AppLayout(const std::string& appsDir, const std::string& appID);

  const std::string& appID() const { return appID_; }
  const std::string& dir() const { return dir_; }
  // DIR/<relative>: for names of the appdir namespace.
  std::string at(const char* relative) const { return dir_ + "/" + relative; }

  std::string data() const { return at(appdir::kData); }
  std::string dev() const { return at(appdir::kDev); }
  std::string merged() const { return at(appdir::kMerged); }
  std::string upper() const { return at(appdir::kUpper); }
  std::string work() const { return at(appdir::kWork); }
  // The link to the version directory in use.
  std::string current() const { return at(appdir::kCurrent); }
  std::string versionDir(const std::string& version) const;
  std::string pidFile() const { return at(appdir::kPidFile); }
  std::string outputLog() const { return at(appdir::kOutputLog); }
  std::string auditLog() const;
  std::string oldAuditLog() const;
  std::string traceDir() const { return at(appdir::kTrace); }
  // The exec trace file of one source (kTraceSources).
  std::string execTrace(std::string_view source) const;
  std::string networkTrace() const;

  std::string nativeState() const { return at(appdir::kNativeState); }
  std::string nativeAppData() const { return at(appdir::kNativeAppData); }
  std::string nativeAppCache() const { return at(appdir::kNativeAppCache); }
  std::string nativeAppConfig() const { return at(appdir::kNativeAppConfig); }
  std::string nativeEnvironment() const { return at(appdir::kNativeEnvironment); }
  std::string nativePkgLog() const { return at(appdir::kNativePkgLog); }

  // Names the run directory of the level-2 run in use.
  std::string l2Current() const { return at(appdir::kL2Current); }
  std::string l2Runs() const { return at(appdir::kL2Runs); }
  std::string l2RunDir(const std::string& runID) const { return l2Runs() + "/" + runID; }

  std::string hostDir() const { return hostDirFor(appID_); }
  std::string hostDirMarker() const { return hostDir() + "/" + kHostDirMarker; }

 private:
  std::string appID_;
  std::string dir_;
};

// The version directory the `current` link names; "resolve current: …"
// when the link cannot be resolved.
Result<std::string> resolveCurrent(const AppLayout& layout);

}  // namespace pb
