// SPDX-License-Identifier: Apache-2.0
#pragma once
// Level-2 runs: an app run on the host itself is bracketed by snapshots of
// the host (routing, firewall, links, modules, key files) taken before its
// start and after its stop, and recorded in run.json. Finishing a run is in
// run_finish.hpp.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json_wire.hpp"
#include "common/process_runner.hpp"
#include "router/apps/installed_app.hpp"

namespace pb {

inline constexpr const char* kL2Starting = "starting";
inline constexpr const char* kL2Running = "running";
inline constexpr const char* kL2Failed = "failed";
inline constexpr const char* kL2Stopped = "stopped";
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// run.json, fields in file order.
struct l2Run {
  std::string RunID;
  std::string App;
  std::string Version;
  std::string StartedAt;
  std::string StoppedAt = kZeroTime;
  std::string State;
  std::string SnapshotDir;
  long long LauncherPID = 0;
  std::vector<long long> Processes;
  std::vector<std::string> AddedRules;
  std::vector<std::string> AddedRoutes;
  std::vector<std::string> AddedChains;
  std::vector<std::string> FileChanges;
  std::vector<std::string> Actions;
  std::vector<std::string> Errors;
};

json::Ordered toJson(const l2Run& run);
// Tolerant of unknown keys and of key case; nullopt when not an object.
std::optional<l2Run> l2RunFromJson(const json::Map& object);

// What a run looks at and acts on. The defaults are the real host; tests
// point the paths at a prepared tree and record signals instead of sending.
struct L2Host {
  ProcessRunner& runner;
  std::string procRoot = "/proc";
  std::string modulesPath = "/proc/modules";
  std::vector<std::string> manifestRoots = {"/etc", "/usr/local", "/var/spool/cron"};
  // Delivers `signal` to `pid` if `stillTheSame` holds once the process is
  // pinned (a pidfd), so a pid reused since it was found is never signalled;
  // true when it was delivered.
  using SignalIfStill =
      std::function<bool(pid_t pid, int signal, const std::function<bool()>& stillTheSame)>;
  SignalIfStill signalIfStill = pinnedSignal;
  std::chrono::milliseconds termGrace{500};

  static bool pinnedSignal(pid_t pid, int signal, const std::function<bool()>& stillTheSame);
};

// "20261214T042554.123456789Z" for a UTC time point.
std::string l2RunID(std::chrono::system_clock::time_point t);
// RFC 3339 in UTC with the fraction trimmed of trailing zeros.
std::string utcNanoText(std::chrono::system_clock::time_point t);

// Creates APPS/ID/l2-runs/RUN, takes the eight before-snapshots and points
// l2-current at the new run. Only the directory creation can fail.
Result<l2Run> beginL2Run(const L2Host& host, const std::string& appsDir, const InstalledApp& app);
// Best effort: run.json in the run's directory, mode 0600.
void writeL2Run(const l2Run& run);
// The run named by APPS/ID/l2-current; nullopt when there is none or it
// cannot be read.
std::optional<l2Run> loadCurrentL2Run(const std::string& appsDir, const std::string& appID);

// Standard output and error together; "ERROR: <error>\n" when the program
// failed without writing anything.
std::string commandOutput(ProcessRunner& runner, const std::string& program,
                          const std::vector<std::string>& args);
void writeSnapshotFile(const std::string& dir, const std::string& name, const std::string& text);
// The seven snapshots other than the file manifest, named NAME + suffix.
void writeCommandSnapshots(const L2Host& host, const std::string& dir, const std::string& suffix);

}  // namespace pb
