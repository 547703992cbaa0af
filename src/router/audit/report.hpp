// SPDX-License-Identifier: Apache-2.0
#pragma once
// One app's audit report: statistics, a per-command breakdown, the record
// list and the level assessment, as a JSON document or a self-contained HTML
// page, and both written to files for the submission bundle.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/html_template.hpp"
#include "common/json_wire.hpp"
#include "common/time_text.hpp"
#include "router/apps/app_layout.hpp"
#include "router/apps/installed_app.hpp"
#include "router/apps/registry.hpp"
#include "router/apps/verify.hpp"
#include "router/audit/assessment.hpp"
#include "router/audit/network_summary.hpp"
#include "router/audit_log/audit_log.hpp"
#include "router/audit_log/exec_trace.hpp"

namespace pb {

// Reports read at most this many pieces of each log generation.
inline constexpr size_t kReportPieces = 5000;
// The newest trace entries a report lists of each source (all that were read
// are compared), so a busy app cannot push the operator's or the host run's
// execs out of the list.
inline constexpr size_t kReportTraceEntries = 500;

struct DeviceReportInfo {
  std::string gwid;
  std::string firmware;
  std::string model;  // left out of the JSON when empty
};
json::Ordered toJson(const DeviceReportInfo& device);

// The device as /etc/release (or `releaseText`) describes it; a non-empty
// `gwidSetting` (PB_GWID) takes precedence over the file's GWID.
DeviceReportInfo deviceReportInfoFrom(const std::string& releaseText,
                                      const std::string& gwidSetting);
DeviceReportInfo currentDeviceReportInfo(const std::string& gwidSetting,
                                         const std::string& releasePath = kReleasePath);

struct AuditStats {
  long long faked = 0;
  long long executed = 0;
  long long blocked = 0;
  long long granted = 0;
  long long other = 0;
};

// command → result as written → count.
using CmdDistribution = std::map<std::string, std::map<std::string, long long>>;

struct AuditReport {
  InstalledApp app;
  CmdDistribution cmdDistribution;
  DeviceReportInfo device;
  std::string generatedAt;
  LevelAssessment assessment;
  std::vector<AuditRec> records;
  // Lines of the logs that were not read: older than the pieces a report
  // reads of each generation.
  size_t recordsLeftOut = 0;
  AuditStats stats;
  std::vector<ExecTraceRecord> execTrace;    // the newest entries; empty without a trace
  size_t traceLeftOut = 0;                   // entries read but not listed
  std::vector<std::string> traceOmissions;   // what the trace holds only as counts, or lost
  std::vector<std::string> auditDivergence;  // where the trace and the log disagree
  // Shim records of commands typed in a debug terminal: the operator's, not
  // the app's, and so left out of `stats`, `cmdDistribution` and the
  // assessment (though listed in `records`).
  std::vector<std::string> terminalCommands;
  size_t operatorRecords = 0;
  // What a run on the host ran of the intercepted commands: at that level
  // the trace is the record, and there is no shim to go around.
  std::vector<std::string> hostCommands;
  NetworkSummary network;
};

// The newest `perSource` entries of each source, in their order.
std::vector<ExecTraceRecord> newestPerSource(std::vector<ExecTraceRecord> trace, size_t perSource);

// Reads both log generations below `dataDir` (the app's data directory),
// keeps the well-formed records and counts them.
AuditReport buildAuditReport(const InstalledApp& app, const std::string& dataDir,
                             const DeviceReportInfo& device, timetext::TimePoint now);
// Same, from records already read.
AuditReport buildAuditReport(const InstalledApp& app, std::vector<AuditRec> records,
                             const DeviceReportInfo& device, timetext::TimePoint now);

// Where the exec trace of an app lives and what the shim intercepts.
struct TraceSources {
  AppLayout layout;
  std::string shimConfigPath;  // the base root file system's; unreadable: the shim's defaults
};

// Reads the trace, compares it and the audit log the report holds, and
// compares the log with the router's previous read of it.
void addExecTrace(AuditReport& report, const TraceSources& sources, timetext::TimePoint now);

// Keys in byte order: app, audit_divergence, cmd_distribution, device,
// exec_trace, exec_trace_left_out, exec_trace_omissions, generated_at,
// host_commands, level_assessment, network, operator_records_left_out,
// record_count, records, records_left_out, stats, terminal_commands.
json::Ordered reportDocument(const AuditReport& report);

// The page; every inserted text goes through htmlEsc.
std::string renderAuditReportHTML(const AuditReport& report, const std::string& routerVersion);

// What a report needs besides the app id.
struct ReportSources {
  Registry& registry;
  std::string routerVersion;
  std::string gwidSetting;
  std::string releasePath = kReleasePath;
  std::string rootfs = "";  // the sandboxes' base root file system
  // The app's connections open now; unset when nothing listens to the kernel.
  std::function<std::vector<NetworkTraceRecord>(const std::string& appID)> openConnections = {};
};

TraceSources traceSources(const ReportSources& sources, const std::string& appID);

// Reads the app's network trace and adds the connections open now.
void addNetworkTrace(AuditReport& report, const ReportSources& sources);

// Writes the document (indented JSON, no envelope) to `jsonPath`, then the
// page to `htmlPath`, both 0644. "app not found" for an app not installed.
Status generateAuditReportFiles(const ReportSources& sources, const std::string& appID,
                                const std::string& htmlPath, const std::string& jsonPath);

}  // namespace pb
