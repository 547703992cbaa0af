// SPDX-License-Identifier: Apache-2.0
#include "router/audit/report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "common/audit_format.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "router/assets/report_html.hpp"
#include "router/audit/divergence.hpp"
#include "router/audit_log/audit_watch.hpp"
#include "router/audit_log/tail_file.hpp"
#include "shim/shim_config.hpp"

namespace pb {

namespace {

// Strips every quote at either end, paired or not. The result is a copy, so it may outlive the
// text it was cut from.
std::string trimQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// Any result not named here counts as `other`, so the five counts always add up to the number of
// records counted.
void count(AuditStats& stats, const std::string& result) {
  if (result == "faked") {
    ++stats.faked;
  } else if (result == "executed") {
    ++stats.executed;
  } else if (result == "blocked") {
    ++stats.blocked;
  } else if (result == "granted") {
    ++stats.granted;
  } else {
    ++stats.other;
  }
}

// Looks up without inserting: a result the command never had reads as 0.
long long countOf(const std::map<std::string, long long>& results, const char* result) {
  const auto it = results.find(result);
  return it == results.end() ? 0 : it->second;
}

const HtmlTemplate& reportTemplate() {
  // The template is ours and compiled in; a broken one is a build defect
  // that the unit tests catch, so failing loudly here is right.
  static const HtmlTemplate compiled = [] {
    // Compiled once, at the first call. If it throws, the static stays uninitialised and the next
    // call tries again.
    auto t = HtmlTemplate::compile(assets::kReportHtml);
    if (!t) throw std::logic_error(t.error().message());
    return std::move(*t);
  }();
  return compiled;
}

// Horizontal bars of the five counts, scaled to the largest.
void addChart(TemplateData& data, const AuditStats& stats) {
  constexpr int kLabelWidth = 120;
  constexpr int kBarArea = 400;
  constexpr int kRow = 26;
  constexpr int kBarHeight = 18;
  constexpr int kTop = 6;
  // The names in the first column are passed to the template as `result`. Another row needs a
  // larger array size and also the fixed 5 in the chart height changed.
  const std::array<std::tuple<const char*, const char*, long long>, 5> rows = {{
      {"faked", "FAKED 假成功", stats.faked},
      {"executed", "EXECUTED 放行", stats.executed},
      {"blocked", "BLOCKED 拦截", stats.blocked},
      {"granted", "GRANTED 授权", stats.granted},
      {"other", "其他", stats.other},
  }};
  long long largest = 0;
  for (const auto& row : rows) largest = std::max(largest, std::get<2>(row));
  auto& bars = data.list("bars");
  int index = 0;
  for (const auto& [result, label, n] : rows) {
    // Multiplies before dividing to keep the precision: with a largest count of 200, 50 gives 50 *
    // 400 / 200 = 100. The check for zero guards the division when nothing was counted.
    long long width = largest == 0 ? 0 : n * kBarArea / largest;
    // With a largest count of 1000, a count of 1 would come out as 0 wide and is raised to 2. A
    // count of 0 keeps no bar.
    if (n > 0 && width < 2) width = 2;  // a small count stays visible
    const int y = kTop + index * kRow;
    TemplateData bar;
    bar.set("result", result)
        .set("label", label)
        .set("count", n)
        .set("bar_x", kLabelWidth)
        .set("bar_y", y)
        .set("bar_width", width)
        .set("bar_height", kBarHeight)
        .set("text_y", y + 14)
        .set("count_x", kLabelWidth + width + 8);
    bars.push_back(std::move(bar));
    ++index;
  }
  // 120 + 400 + 70 = 590 wide. The longest bar's count is written at 120 + 400 + 8 = 528, which
  // leaves 62 for its digits.
  data.set("chart_width", kLabelWidth + kBarArea + 70);
  data.set("chart_height", kTop * 2 + 5 * kRow);
}

// Levels 1 and 2 give "[1 2]", an empty list gives "[]".
std::string levelsText(const std::vector<long long>& levels) {
  return fmt::format("[{}]", fmt::join(levels, " "));
}

}  // namespace

json::Ordered toJson(const DeviceReportInfo& device) {
  json::Ordered o;
  o["gwid"] = device.gwid;
  o["firmware"] = device.firmware;
  // The model is left out when unknown; the other two keys are present even when empty.
  if (!device.model.empty()) o["model"] = device.model;
  return o;
}

// Reads KEY=value lines into a map, then picks the fields from it. Lines without '=' are ignored,
// a repeated key keeps its last value, and missing keys read as empty text.
DeviceReportInfo deviceReportInfoFrom(const std::string& releaseText,
                                      const std::string& gwidSetting) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start <= releaseText.size()) {
    size_t end = releaseText.find('\n', start);
    // A last line without a newline ends at the end of the text; `start` then passes the size and
    // the loop stops. Empty text takes one harmless turn.
    if (end == std::string::npos) end = releaseText.size();
    const std::string_view line(releaseText.data() + start, end - start);
    // Splits at the first '=', so a value may contain more of them.
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      // White space goes before the quotes, as a trailing blank or carriage return would otherwise
      // hide the closing quote.
      values[std::string(line.substr(0, eq))] = trimQuotes(text::trimSpace(line.substr(eq + 1)));
    }
    start = end + 1;
  }
  const auto value = [&](const char* key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  DeviceReportInfo info;
  const std::string setting = text::trimSpace(gwidSetting);
  // A setting that is not blank wins over the release text.
  info.gwid = setting.empty() ? value("GWID") : setting;
  info.firmware = value("VERSTRING");
  // VERSTRING is preferred. Without it, VERSION=1.2 and VERSION_TYPE=b3 give "1.2-b3".
  if (info.firmware.empty()) {
    info.firmware = value("VERSION");
    if (values.contains("VERSION_TYPE")) info.firmware += "-" + value("VERSION_TYPE");
  }
  info.model = value("MODELTYPE");
  return info;
}

DeviceReportInfo currentDeviceReportInfo(const std::string& gwidSetting,
                                         const std::string& releasePath) {
  // A release file that can't be read counts as empty: the report is still made, with the setting
  // as its only device detail.
  return deviceReportInfoFrom(fs::readFile(releasePath).value_or(""), gwidSetting);
}

namespace {

// The statistics, distribution and assessment of the records but those at
// `leftOut` (ascending): the operator's, not the app's.
void countRecords(AuditReport& report, const std::vector<size_t>& leftOut) {
  // Starts from nothing, because this runs twice on one report: when it is built, and again once
  // `addExecTrace` knows the operator's records. Without the reset the app's records would be
  // counted double.
  report.stats = {};
  report.cmdDistribution.clear();
  std::vector<AuditRec> apps;
  apps.reserve(report.records.size());
  // A single cursor walks `leftOut` alongside the records, so the positions must be ascending and
  // without repeats, or it sticks and later ones are counted as the app's. They refer to
  // `report.records`, which must not be reordered after `findDivergence` gave them.
  auto skip = leftOut.begin();
  for (size_t i = 0; i < report.records.size(); ++i) {
    if (skip != leftOut.end() && *skip == i) {
      ++skip;
      continue;
    }
    const AuditRec& rec = report.records[i];
    count(report.stats, rec.result);
    ++report.cmdDistribution[rec.cmd][rec.result];
    apps.push_back(rec);
  }
  // The assessment sees only the app's own records, while `report.records` keeps them all for the
  // listing.
  report.assessment = assessAuditLevel(report.app, apps);
  report.operatorRecords = leftOut.size();
}

}  // namespace

AuditReport buildAuditReport(const InstalledApp& app, std::vector<AuditRec> records,
                             const DeviceReportInfo& device, timetext::TimePoint now) {
  AuditReport report;
  report.app = app;
  report.device = device;
  report.generatedAt = timetext::utcSeconds(now);
  report.records = std::move(records);
  // Nothing is known yet of who typed what, so all records count as the app's until `addExecTrace`
  // counts again.
  countRecords(report, {});
  return report;
}

AuditReport buildAuditReport(const InstalledApp& app, const std::string& dataDir,
                             const DeviceReportInfo& device, timetext::TimePoint now) {
  std::vector<AuditRec> records;
  const std::vector<std::string> lines = readAuditLines(dataDir, kReportPieces, kReportPieces);
  for (const auto& line : lines) {
    // Lines that do not parse are dropped from the records but still count as read below.
    if (auto rec = parseAuditRec(line)) records.push_back(std::move(*rec));
  }
  AuditReport report = buildAuditReport(app, std::move(records), device, now);
  size_t total = 0;
  for (const std::string& name :
       {std::string(audit::kLogName) + audit::kOldSuffix, std::string(audit::kLogName)}) {
    // Counts the lines of both generations in full, to tell how many the limited read above did
    // not reach.
    total += countTextLines(dataDir + "/" + name);
  }
  // Compared with the lines read, not the records parsed: of 1000 lines with 800 read and 790
  // parsed, 200 are left out. The files are counted after the read and may have shrunk by then, so
  // the check keeps the unsigned difference from wrapping around.
  report.recordsLeftOut = total > lines.size() ? total - lines.size() : 0;
  return report;
}

// Caps each source by itself, so a busy one can't push the others out of the report. The order of
// the entries is kept.
std::vector<ExecTraceRecord> newestPerSource(std::vector<ExecTraceRecord> trace, size_t perSource) {
  std::map<std::string, size_t> kept;
  std::vector<bool> keep(trace.size());
  // Walks from the newest back and marks the first `perSource` of each source. With a cap of 2 and
  // sources A B A A, the last two A and the B are marked and the first A is dropped.
  for (size_t i = trace.size(); i-- > 0;) keep[i] = kept[trace[i].source]++ < perSource;
  std::vector<ExecTraceRecord> newest;
  for (size_t i = 0; i < trace.size(); ++i) {
    if (keep[i]) newest.push_back(std::move(trace[i]));
  }
  return newest;
}

// Needs the report's records in place, oldest first. It compares them with the trace, then
// replaces the statistics and assessment with ones that leave the operator's records out.
void addExecTrace(AuditReport& report, const TraceSources& sources, timetext::TimePoint now) {
  ExecTrace trace = readExecTrace(sources.layout);
  const AuditWatchState watch =
      watchAuditLog(sources.layout.data(), sources.layout.traceDir(), now);

  const shim::ShimConfig config = shim::loadConfig(sources.shimConfigPath.c_str());
  DivergenceRules rules;
  // A command in any of the three lists goes through the shim, even one that is only passed on, so
  // each is expected to leave a record.
  for (const auto* list : {&config.fakeAlways, &config.blockAlways, &config.passthroughCmds}) {
    rules.intercepted.insert(list->begin(), list->end());
  }
  // Shim runs older than the oldest record kept, or than a clear, have no
  // record to be held against.
  if (const auto cleared = timetext::parseRfc3339(watch.clearedAt))
    rules.recordsKeptFrom = *cleared;
  // The oldest record sets a limit only if the old log has content, as only then may a rotation
  // have dropped earlier ones.
  if (!tailFile(sources.layout.oldAuditLog(), 1).empty() && !report.records.empty()) {
    if (const auto oldest = timetext::parseRfc3339(report.records.front().ts)) {
      // The later limit holds: with a clear at 10:00 and an oldest record of 10:30, shim runs
      // before 10:30 are not expected in the log.
      rules.recordsKeptFrom = std::max(rules.recordsKeptFrom.value_or(*oldest), *oldest);
    }
  }
  rules.traceKeptFrom = trace.keptFrom;
  // The notes on the log itself come first, followed by the disagreements found record by record.
  report.auditDivergence = watch.notes;
  // Must run before the loop below moves the lines out of `trace`, and needs the fold lines that
  // the loop drops.
  Divergence divergence = findDivergence(trace.lines, report.records, rules);
  for (auto& text : divergence.found) report.auditDivergence.push_back(std::move(text));
  report.terminalCommands = std::move(divergence.terminal);
  report.hostCommands = std::move(divergence.host);
  // The second count, now without the commands typed in the terminal.
  countRecords(report, divergence.terminalRecords);
  report.traceOmissions = std::move(trace.omissions);
  std::vector<ExecTraceRecord> execs;
  for (auto& line : trace.lines) {
    // Only execs are listed; fold lines are left to the comparison above.
    if (line.isExec()) execs.push_back(std::move(line));
  }
  // Taken before the move, which hands the entries over. The difference below is then exactly what
  // the cap per source dropped.
  const size_t read = execs.size();
  report.execTrace = newestPerSource(std::move(execs), kReportTraceEntries);
  report.traceLeftOut = read - report.execTrace.size();
}

void addNetworkTrace(AuditReport& report, const ReportSources& sources) {
  const std::string& appID = report.app.ID;
  // Uses the app already set in the report. The source of open connections is optional; without
  // one the summary rests on the trace file alone.
  report.network = summarizeNetwork(
      readNetworkTrace(sources.registry.layout(appID).networkTrace(), kReportPieces),
      sources.openConnections ? sources.openConnections(appID) : std::vector<NetworkTraceRecord>{});
}

TraceSources traceSources(const ReportSources& sources, const std::string& appID) {
  // The shim's configuration is read from the root file system the sandboxes use, at the path it
  // has inside it.
  return {sources.registry.layout(appID), sources.rootfs + "/usr/lib/pb-shim/config.json"};
}

namespace {

// Like json::listOrNull, for records that have their own JSON form.
template <class Record>
json::Ordered recordsOrNull(const std::vector<Record>& records) {
  // An empty list becomes null and not [], so a reader of the JSON must accept both null and an
  // array for these keys.
  if (records.empty()) return nullptr;
  json::Ordered out = json::Ordered::array();
  for (const auto& record : records) out.push_back(toJson(record));
  return out;
}

}  // namespace

json::Ordered reportDocument(const AuditReport& report) {
  // The keys are set in alphabetical order, here and in `stats`; put a new one in its place.
  json::Ordered doc;
  doc["app"] = toJson(report.app);
  doc["audit_divergence"] = report.auditDivergence;
  // Made an object from the start, so a report without commands gives {} and not null.
  json::Ordered distribution = json::Ordered::object();
  for (const auto& [cmd, results] : report.cmdDistribution) {
    json::Ordered byResult = json::Ordered::object();
    for (const auto& [result, n] : results) byResult[result] = n;
    distribution[cmd] = std::move(byResult);
  }
  doc["cmd_distribution"] = std::move(distribution);
  doc["device"] = toJson(report.device);
  doc["exec_trace"] = recordsOrNull(report.execTrace);
  doc["exec_trace_left_out"] = report.traceLeftOut;
  doc["exec_trace_omissions"] = report.traceOmissions;
  doc["generated_at"] = report.generatedAt;
  doc["host_commands"] = report.hostCommands;
  doc["level_assessment"] = toJson(report.assessment);
  doc["network"] = toJson(report.network);
  doc["operator_records_left_out"] = report.operatorRecords;
  // Counts the operator's records too, unlike `stats`: with 10 records of which 3 are the
  // operator's, the stats add up to 7 and `operator_records_left_out` is 3.
  doc["record_count"] = report.records.size();
  doc["records"] = recordsOrNull(report.records);
  doc["records_left_out"] = report.recordsLeftOut;
  json::Ordered stats;
  stats["blocked"] = report.stats.blocked;
  stats["executed"] = report.stats.executed;
  stats["faked"] = report.stats.faked;
  stats["granted"] = report.stats.granted;
  stats["other"] = report.stats.other;
  doc["stats"] = std::move(stats);
  doc["terminal_commands"] = report.terminalCommands;
  return doc;
}

std::string renderAuditReportHTML(const AuditReport& report, const std::string& routerVersion) {
  const InstalledApp& app = report.app;
  const LevelAssessment& a = report.assessment;
  const AuditStats& s = report.stats;
  TemplateData data;
  // The template gets plain values and ready yes/no answers, so conditions such as `warning` are
  // decided here. The counts are the app's alone; `record_count` covers every record listed.
  data.set("name", app.Name)
      .set("version", app.Version)
      .set("id", app.ID)
      .set("permissions", fmt::format("{}", fmt::join(app.FinalPerms, ", ")))
      .set("gwid", report.device.gwid)
      .set("firmware", report.device.firmware)
      .set("model", report.device.model)
      .set("ip", app.IP)
      .set("uid", app.UID)
      .set("host_claim", app.HasHostClaim ? "true" : "false")
      .set("generated_at", report.generatedAt)
      .set("status", a.Status)
      .set("confidence", a.Confidence)
      .set("tested_levels", levelsText(a.TestedLevels))
      .set("minimum_start_level", a.MinimumStartLevel)
      .set("minimum_full_level", a.MinimumFullLevel)
      .set("requires_retest", a.RequiresRetest ? "true" : "false")
      .set("faked", s.faked)
      .set("executed", s.executed)
      .set("blocked", s.blocked)
      .set("granted", s.granted)
      .set("other", s.other)
      .set("warning", s.faked > 0 || s.blocked > 0)
      .set("restricted", s.faked + s.blocked)
      .set("app_faked", s.faked)
      .set("app_blocked", s.blocked)
      .set("operator_records", report.operatorRecords > 0)
      .set("operator_record_count", static_cast<long long>(report.operatorRecords))
      .set("record_count", static_cast<long long>(report.records.size()))
      .set("records_left_out", report.recordsLeftOut > 0)
      .set("records_left_out_count", static_cast<long long>(report.recordsLeftOut))
      .set("report_pieces", static_cast<long long>(kReportPieces))
      .set("version_router", routerVersion);
  auto& reasons = data.list("reasons");
  for (const auto& reason : a.Reasons) reasons.push_back(TemplateData().set("text", reason));
  addChart(data, s);

  auto& commands = data.list("commands");
  for (const auto& [cmd, results] : report.cmdDistribution) {
    long long total = 0;
    // The total takes in results that have no column of their own, so it can be larger than the
    // four columns together.
    for (const auto& [result, n] : results) total += n;
    TemplateData row;
    row.set("cmd", cmd)
        .set("c_faked", countOf(results, "faked"))
        .set("c_executed", countOf(results, "executed"))
        .set("c_blocked", countOf(results, "blocked"))
        .set("c_granted", countOf(results, "granted"))
        .set("c_total", total);
    commands.push_back(std::move(row));
  }

  // Each optional section has a yes/no value beside its list, set from whether the list is empty.
  data.set("divergent", !report.auditDivergence.empty());
  auto& divergence = data.list("divergence");
  for (const auto& text : report.auditDivergence)
    divergence.push_back(TemplateData().set("text", text));
  data.set("typed_in_terminal", !report.terminalCommands.empty());
  auto& typed = data.list("terminal_commands");
  for (const auto& text : report.terminalCommands)
    typed.push_back(TemplateData().set("text", text));
  data.set("ran_on_host", !report.hostCommands.empty());
  auto& host = data.list("host_commands");
  for (const auto& text : report.hostCommands) host.push_back(TemplateData().set("text", text));
  data.set("trace_omitted", !report.traceOmissions.empty());
  auto& omissions = data.list("trace_omissions");
  for (const auto& text : report.traceOmissions) {
    omissions.push_back(TemplateData().set("text", text));
  }
  data.set("trace_count", static_cast<long long>(report.execTrace.size()));
  data.set("trace_left_out", report.traceLeftOut > 0);
  data.set("trace_left_out_count", static_cast<long long>(report.traceLeftOut));
  data.set("trace_per_source", static_cast<long long>(kReportTraceEntries));
  auto& trace = data.list("trace");
  for (const auto& entry : report.execTrace) {
    TemplateData row;
    std::string argv = fmt::format("{}", fmt::join(entry.argv, " "));
    // Arguments that were cut get a note with their full number and size and a hash of the rest,
    // so a reader can tell that the line is incomplete.
    if (entry.cut) {
      argv += fmt::format("… ({} arguments, {} in all; sha256 of the rest {})", entry.cut->argc,
                          byteCount(entry.cut->bytes), entry.cut->restSha256);
    }
    // An exec that failed ran no program, so the row shows the path that was asked for and the
    // error in place of `exe`.
    row.set("time", entry.time)
        .set("pid", std::to_string(entry.pid))
        .set("source", entry.source)
        .set("exe", entry.failed.empty() ? entry.exe
                                         : fmt::format("failed: {} ({})", entry.path, entry.failed))
        .set("argv", std::move(argv));
    trace.push_back(std::move(row));
  }

  auto& records = data.list("records");
  records.reserve(report.records.size());
  for (const auto& rec : report.records) {
    TemplateData row;
    // An exit code of 0 is marked as nothing to show; only other codes set `has_exit`.
    row.set("ts", rec.ts)
        .set("cmd", rec.cmd)
        .set("args", fmt::format("{}", fmt::join(rec.args, " ")))
        .set("result", rec.result)
        .set("reason", rec.reason)
        .set("has_exit", rec.exit != 0)
        .set("exit", rec.exit);
    records.push_back(std::move(row));
  }
  addNetworkSection(data, report.network);
  return reportTemplate().render(data);
}

Status generateAuditReportFiles(const ReportSources& sources, const std::string& appID,
                                const std::string& htmlPath, const std::string& jsonPath) {
  const auto app = sources.registry.find(appID);
  if (!app) return fail("app not found");
  // One reading of the clock serves the whole report, so the time printed and the check of the log
  // agree.
  const auto now = timetext::now();
  AuditReport report =
      buildAuditReport(*app, sources.registry.layout(appID).data(),
                       currentDeviceReportInfo(sources.gwidSetting, sources.releasePath), now);
  // Comes after the report is built, since it compares the trace with the records and counts them
  // again. Both renderings below need its results and those of the network trace.
  addExecTrace(report, traceSources(sources, appID), now);
  addNetworkTrace(report, sources);
  // One text at a time, so the peak holds the records and a single rendering.
  if (auto s = fs::writeFileNoFollow(jsonPath, json::indented(reportDocument(report)), 0644); !s) {
    // When the JSON can't be written the page is not tried. When the page fails, the JSON already
    // written stays.
    return s;
  }
  return fs::writeFileNoFollow(htmlPath, renderAuditReportHTML(report, sources.routerVersion),
                               0644);
}

}  // namespace pb
