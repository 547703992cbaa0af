#pragma once
// The app audit log shared by pb-shim (command records) and pb-router (start
// records, readers): one JSON object per line in data/pb-audit.log, one older
// generation kept as pb-audit.log.old.

#include <cstdint>
#include <string_view>

namespace pb::audit {

inline constexpr std::string_view kLogName = "pb-audit.log";
inline constexpr std::string_view kOldSuffix = ".old";
// The path the shim writes to inside the sandbox, where the app's data
// directory is mounted at /data.
inline constexpr std::string_view kSandboxLogPath = "/data/pb-audit.log";

// Only the shim rotates, and only a file strictly larger than this.
inline constexpr std::int64_t kRotateBytes = 1048576;
inline constexpr unsigned kFileMode = 0644;

// Values of the "result" key.
inline constexpr std::string_view kExecuted = "executed";
inline constexpr std::string_view kFaked = "faked";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kGranted = "granted";

// Keys of the command record, in the order the shim writes them; "exit" is
// left out when the status is 0.
inline constexpr std::string_view kKeyTs = "ts";
inline constexpr std::string_view kKeyCmd = "cmd";
inline constexpr std::string_view kKeyArgs = "args";
inline constexpr std::string_view kKeyResult = "result";
inline constexpr std::string_view kKeyReason = "reason";
inline constexpr std::string_view kKeyExit = "exit";

}  // namespace pb::audit
