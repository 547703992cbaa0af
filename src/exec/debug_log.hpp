// SPDX-License-Identifier: Apache-2.0
#pragma once
// Debug records of the launcher: on standard error and appended to a file in
// /tmp, only when asked for.

#include <string>
#include <string_view>

namespace pb::exec {

inline constexpr const char* kDebugLogPath = "/tmp/pb-exec.log";

class DebugLog {
 public:
  explicit DebugLog(bool enabled, std::string path = kDebugLogPath)
      : enabled_(enabled), path_(std::move(path)) {}

  // Writes "[pb-exec] " + message + "\n".
  void record(std::string_view message) const;

 private:
  bool enabled_;
  std::string path_;
};

// Appends `line` to the file at `path`, creating it 0644. /tmp is writable by
// everyone, so the file is never reached through a symbolic link and is left
// alone unless it is a regular file owned by us. Returns whether it was written.
bool appendToOwnFile(const std::string& path, std::string_view line);

}  // namespace pb::exec
