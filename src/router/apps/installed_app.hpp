// SPDX-License-Identifier: Apache-2.0
#pragma once
// The registry record of one installed app and its JSON form in index.json
// and in API answers.

#include <optional>
#include <string>
#include <vector>

#include "common/json_wire.hpp"
#include "common/time_text.hpp"

namespace pb {

inline constexpr const char* kStateInstalled = "installed";
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateStopped = "stopped";
inline constexpr const char* kStateFailed = "failed";

struct InstalledApp {
  std::string ID;
  std::string Name;
  std::string Version;
  std::vector<std::string> Architectures;
  std::optional<timetext::TimePoint> InstalledAt;
  bool Enabled = false;
  std::string State;
  int Port = 0;
  // The port of the app's own pages (its origin), kept while it is installed;
  // 0 until the router has given it one.
  int PagePort = 0;
  int UID = 0;
  int HostNum = 0;
  std::string IP;
  std::vector<std::string> FinalPerms;
  std::vector<std::string> UnmetPerms;
  std::string ManifestSignatureStatus;
  std::string ManifestSignatureError;
  bool HasHostClaim = false;
  bool NativeLayout = false;
  int RuntimeMode = 0;
  bool L2Confirmed = false;
  std::string GWID;

  std::string PrimaryArch() const;
};

json::Ordered toJson(const InstalledApp& app);
// Tolerant: a field of the wrong type keeps its zero value.
InstalledApp installedAppFromJson(const json::Map& object);

}  // namespace pb
