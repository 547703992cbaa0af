// SPDX-License-Identifier: Apache-2.0
#pragma once
// The app audit log shared by pb-shim (command records) and pb-router (start
// records, readers): one JSON object per line in data/pb-audit.log, one older
// generation kept as pb-audit.log.old.

#include <cstdint>

namespace pb::audit {

inline constexpr const char* kLogName = "pb-audit.log";
inline constexpr const char* kOldSuffix = ".old";
// The path the shim writes to inside the sandbox, where the app's data
// directory is mounted at /data.
inline constexpr const char* kSandboxLogPath = "/data/pb-audit.log";

// Only the shim rotates, and only a file strictly larger than this.
inline constexpr std::int64_t kRotateBytes = 1048576;
inline constexpr unsigned kFileMode = 0644;

// Values of the "result" key.
inline constexpr const char* kExecuted = "executed";
inline constexpr const char* kFaked = "faked";
inline constexpr const char* kBlocked = "blocked";
inline constexpr const char* kGranted = "granted";

// Keys of the command record, in the order the shim writes them; "exit" is
// left out when the status is 0.
inline constexpr const char* kKeyTs = "ts";
inline constexpr const char* kKeyCmd = "cmd";
inline constexpr const char* kKeyArgs = "args";
inline constexpr const char* kKeyResult = "result";
inline constexpr const char* kKeyReason = "reason";
inline constexpr const char* kKeyExit = "exit";

// Keys the router's start record adds to those above.
inline constexpr const char* kKeyApp = "app";
inline constexpr const char* kKeyCaps = "caps";
inline constexpr const char* kKeyLauncher = "launcher";
inline constexpr const char* kKeyName = "name";
inline constexpr const char* kKeyPerms = "perms";
inline constexpr const char* kKeyTestedLevel = "tested_level";
inline constexpr const char* kKeyType = "type";
// The start record's "type".
inline constexpr const char* kTypeStart = "start";

}  // namespace pb::audit
