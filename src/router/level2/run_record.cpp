// SPDX-License-Identifier: Apache-2.0
// Run records and snapshots of level-2 runs.

#include "router/level2/run_record.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/fs.hpp"
#include "common/go_text.hpp"
#include "common/process_runner.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "router/apps/app_layout.hpp"
#include "router/level2/file_manifest.hpp"

namespace pb {

namespace {

// A moment split into calendar fields and nanoseconds, because std::tm goes no finer than a
// second.
struct UtcParts {
  std::tm tm{};
  long long nanos = 0;
};

// Works on the nanosecond count since 1970 and hands the whole seconds to gmtime_r, so the host's
// time zone has no influence.
UtcParts utcParts(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long seconds = ns / 1'000'000'000;
  long long nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives seconds 0 and nanos -1, which becomes second -1 and nanos
  // 999999999. The nine-digit formats below rely on nanos lying in 0..999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  UtcParts parts;
  const std::time_t whole = static_cast<std::time_t>(seconds);
  ::gmtime_r(&whole, &parts.tm);
  parts.nanos = nanos;
  return parts;
}

// A missing key or a value that is not an array gives an empty list, and items that are not
// integers are skipped, so one odd entry does not cost the whole record.
std::vector<long long> readIntList(const json::Map& object, std::string_view key) {
  std::vector<long long> out;
  const json::Map* value = json::findKey(object, key);
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_number_integer()) out.push_back(item.get<long long>());
  }
  return out;
}

// An empty list leaves its key out of run.json; reading such a record back leaves the field empty.
void putList(json::Ordered& o, const char* key, const std::vector<std::string>& items) {
  if (!items.empty()) o[key] = items;
}

}  // namespace

bool L2Host::pinnedSignal(pid_t pid, int signal, const std::function<bool()>& stillTheSame) {
  const UniqueFd pinned = processHandle(pid);
  // Checked after pinning: the handle names the process the check reads, or
  // one that has ended, which no signal reaches.
  if (!pinned || !stillTheSame()) return false;
  return ::syscall(SYS_pidfd_send_signal, pinned.get(), signal, nullptr, 0) == 0;
}

// Every field is zero-padded to a fixed width, so ids of four-digit years sort as text in order of
// time. The nanoseconds keep runs started within one second apart, and the text holds no "/"
// because it names the run's directory.
std::string l2RunID(std::chrono::system_clock::time_point t) {
  const UtcParts p = utcParts(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.nanos);
}

std::string utcNanoText(std::chrono::system_clock::time_point t) {
  const UtcParts p = utcParts(t);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                  p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (p.nanos != 0) {
    std::string fraction = fmt::format("{:09}", p.nanos);
    // At least one digit is not zero here, so something always remains: 120000000 becomes "12",
    // and 5000000, padded to "005000000", becomes "005". The leading zeros carry the value and
    // must stay.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

// The first seven keys are written even when empty; the launcher pid and the lists appear only
// when they hold something. A key added here needs its counterpart in l2RunFromJson, or it is lost
// when a run is loaded and written again.
json::Ordered toJson(const l2Run& run) {
  json::Ordered o;
  o["run_id"] = run.RunID;
  o["app"] = run.App;
  o["version"] = run.Version;
  o["started_at"] = run.StartedAt;
  o["stopped_at"] = run.StoppedAt;
  o["state"] = run.State;
  o["snapshot_dir"] = run.SnapshotDir;
  if (run.LauncherPID != 0) o["launcher_pid"] = run.LauncherPID;
  if (!run.Processes.empty()) o["processes"] = run.Processes;
  putList(o, "added_rules", run.AddedRules);
  putList(o, "added_routes", run.AddedRoutes);
  putList(o, "added_chains", run.AddedChains);
  putList(o, "file_changes", run.FileChanges);
  putList(o, "restore_actions", run.Actions);
  putList(o, "errors", run.Errors);
  return o;
}

std::optional<l2Run> l2RunFromJson(const json::Map& object) {
  if (!object.is_object()) return std::nullopt;
  l2Run run;
  // Cleared so that a missing "stopped_at" and an empty one end alike, as kZeroTime below, the
  // mark of a run not yet stopped.
  run.StoppedAt.clear();
  json::read(object, "run_id", run.RunID);
  json::read(object, "app", run.App);
  json::read(object, "version", run.Version);
  json::read(object, "started_at", run.StartedAt);
  json::read(object, "stopped_at", run.StoppedAt);
  if (run.StoppedAt.empty()) run.StoppedAt = kZeroTime;
  json::read(object, "state", run.State);
  json::read(object, "snapshot_dir", run.SnapshotDir);
  json::read(object, "launcher_pid", run.LauncherPID);
  run.Processes = readIntList(object, "processes");
  json::read(object, "added_rules", run.AddedRules);
  json::read(object, "added_routes", run.AddedRoutes);
  json::read(object, "added_chains", run.AddedChains);
  json::read(object, "file_changes", run.FileChanges);
  json::read(object, "restore_actions", run.Actions);
  json::read(object, "errors", run.Errors);
  return run;
}

std::string commandOutput(ProcessRunner& runner, const std::string& program,
                          const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome outcome = runner.run({.argv = argv, .capture = Capture::Combined});
  // A program that fails after writing something keeps just its output, without the status. The
  // error text stands in only when the snapshot would otherwise be blank.
  if (!outcome.status && outcome.output.empty()) {
    return "ERROR: " + outcome.status.error().message() + "\n";
  }
  return std::move(outcome.output);
}

void writeSnapshotFile(const std::string& dir, const std::string& name, const std::string& text) {
  (void)fs::writeFileNoFollow(dir + "/" + name, text, 0600);
}

// The suffix is the sole difference between the file names of two sets, so a set taken later can
// be matched with the ".before" one file by file.
void writeCommandSnapshots(const L2Host& host, const std::string& dir, const std::string& suffix) {
  writeSnapshotFile(dir, "ip-rule" + suffix, commandOutput(host.runner, "ip", {"rule", "show"}));
  writeSnapshotFile(dir, "ip-route-all" + suffix,
                    commandOutput(host.runner, "sh", {"-c", "ip route show table all 2>&1"}));
  writeSnapshotFile(dir, "iptables" + suffix, commandOutput(host.runner, "iptables-save", {}));
  writeSnapshotFile(dir, "ip6tables" + suffix, commandOutput(host.runner, "ip6tables-save", {}));
  writeSnapshotFile(dir, "nft" + suffix, commandOutput(host.runner, "nft", {"list", "ruleset"}));
  writeSnapshotFile(dir, "ip-link" + suffix,
                    commandOutput(host.runner, "ip", {"-o", "link", "show"}));
  // Read directly instead of through a command; an unreadable list gives an empty snapshot file,
  // not an error text.
  const auto modules = fs::readFile(host.modulesPath);
  writeSnapshotFile(dir, "modules" + suffix, modules ? *modules : "");
}

Result<l2Run> beginL2Run(const L2Host& host, const std::string& appsDir, const InstalledApp& app) {
  // The id and the run id become path elements below the apps directory.
  if (!isSingleDirectoryName(app.ID)) return failf("invalid app id {}", gotext::quote(app.ID));
  const auto now = std::chrono::system_clock::now();
  l2Run run;
  run.RunID = l2RunID(now);
  const AppLayout layout(appsDir, app.ID);
  const std::string dir = layout.l2RunDir(run.RunID);
  // Nothing has been recorded yet at this point, so a failure leaves l2-current naming whatever
  // run it named before.
  if (auto made = fs::makeDirs(dir, 0700); !made) return std::unexpected(made.error());
  ::chmod(dir.c_str(), 0700);
  run.App = app.ID;
  run.Version = app.Version;
  // The clock is read again, so this can be slightly later than the time in the run id.
  run.StartedAt = utcNanoText(std::chrono::system_clock::now());
  run.State = kL2Starting;
  // writeL2Run finds its target through this field, so it has to be set before the record is
  // written.
  run.SnapshotDir = dir;
  writeCommandSnapshots(host, dir, ".before");
  writeSnapshotFile(dir, "files.before", fileManifest(host.manifestRoots));
  // The record is written before l2-current names the run. If the process ends during the
  // snapshots, the pointer still names the earlier run and not a directory without run.json.
  writeL2Run(run);
  (void)fs::writeFileNoFollow(layout.l2Current(), run.RunID + "\n", 0600);
  return run;
}

// Writes the whole record from memory, so a change to the run reaches the disk only when this is
// called again.
void writeL2Run(const l2Run& run) {
  (void)fs::writeFileNoFollow(run.SnapshotDir + "/run.json", json::indented(toJson(run)), 0600);
}

std::optional<l2Run> loadCurrentL2Run(const std::string& appsDir, const std::string& appID) {
  if (!isSingleDirectoryName(appID)) return std::nullopt;
  const AppLayout layout(appsDir, appID);
  const auto pointer = fs::readRegularNoFollow(layout.l2Current());
  if (!pointer) return std::nullopt;
  // beginL2Run ends the pointer with a newline, which has to go before the text can serve as a
  // directory name.
  const std::string runID = text::trimSpace(*pointer);
  // The pointer's text becomes a path element just as the app id does, so it passes the same
  // check.
  if (runID.empty() || !isSingleDirectoryName(runID)) return std::nullopt;
  const auto text = fs::readRegularNoFollow(layout.l2RunDir(runID) + "/run.json");
  if (!text) return std::nullopt;
  const auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  return l2RunFromJson(*doc);
}

}  // namespace pb
