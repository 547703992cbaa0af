// SPDX-License-Identifier: Apache-2.0
#include "router/apps/app_layout.hpp"

#include <filesystem>

#include "common/audit_format.hpp"
#include "common/exec_trace_record.hpp"
#include "common/network_trace_record.hpp"

namespace pb {

// Builds the paths of an installed app by joining strings. The constructor fixes appsDir/appID and
// the other paths under the app directory hang off it, so an id should pass isSingleDirectoryName
// before a layout is built from it.
std::string versionDirName(const std::string& version) { return "v" + version; }

std::string hostDirFor(const std::string& appID) { return "/" + appID; }

// A slash or ".." could lead a joined path out of the apps directory, and a NUL would cut it short
// in a system call; "a/b" fails while "..a" passes.
bool isSingleDirectoryName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

AppLayout::AppLayout(const std::string& appsDir, const std::string& appID)
    : appID_(appID), dir_(appsDir + "/" + appID) {}

std::string AppLayout::versionDir(const std::string& version) const {
  return dir_ + "/" + versionDirName(version);
}

std::string AppLayout::auditLog() const { return data() + "/" + audit::kLogName; }

std::string AppLayout::oldAuditLog() const { return auditLog() + audit::kOldSuffix; }

std::string AppLayout::execTrace(std::string_view source) const {
  return traceDir() + "/" + execTraceFileName(source);
}

std::string AppLayout::networkTrace() const { return traceDir() + "/" + kNetworkTraceName; }

Result<std::string> resolveCurrent(const AppLayout& layout) {
  std::error_code ec;
  // Needs the link's target to exist, so a dangling link fails too; the error_code form reports it
  // without throwing.
  const auto resolved = std::filesystem::canonical(layout.current(), ec);
  if (ec) return failf("resolve current: lstat {}: {}", layout.current(), errnoText(ec.value()));
  return resolved.string();
}

}  // namespace pb
