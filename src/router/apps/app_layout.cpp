#include "router/apps/app_layout.hpp"

#include "router/audit/audit.hpp"

namespace pb {

std::string versionDirName(const std::string& version) { return "v" + version; }

std::string hostDirFor(const std::string& appID) { return "/" + appID; }

AppLayout::AppLayout(const std::string& appsDir, const std::string& appID)
    : appID_(appID), dir_(appsDir + "/" + appID) {}

std::string AppLayout::versionDir(const std::string& version) const {
  return dir_ + "/" + versionDirName(version);
}

std::string AppLayout::auditLog() const { return data() + "/" + kAuditLogName; }

std::string AppLayout::oldAuditLog() const { return data() + "/" + kAuditLogOldName; }

}  // namespace pb
