// SPDX-License-Identifier: Apache-2.0
#include "router/apps/app_logs.hpp"

#include <glob.h>

#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "router/audit_log/audit_watch.hpp"

namespace pb {

int clearAppLogs(const AppLayout& layout) {
  int cleared = 0;
  for (const auto& log : {layout.outputLog(), layout.auditLog(), layout.oldAuditLog()}) {
    if (fs::truncateRegularNoFollow(log)) ++cleared;
  }
  for (const auto& dir : {layout.nativePkgLog(), layout.at(appdir::kLog)}) {
    const std::string pattern = dir + "/*.log";
    glob_t matches{};
    if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
      for (size_t i = 0; i < matches.gl_pathc; ++i) {
        if (fs::truncateRegularNoFollow(matches.gl_pathv[i])) ++cleared;
      }
    }
    ::globfree(&matches);
  }
  // Emptied by the operator, not by the app: the empty log is the new
  // baseline, and earlier shim runs have no record to be held against.
  noteAuditLogCleared(layout.data(), layout.traceDir(), timetext::now());
  return cleared;
}

}  // namespace pb
