// SPDX-License-Identifier: Apache-2.0
#include "router/audit/divergence.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

namespace pb {

namespace {

using timetext::TimePoint;

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `record` points into the caller's trace, so a `Command` must not outlive that vector, and it
// must be set before `args` or `hasArgs` is called. For argv `busybox ip route`, the name is `ip`,
// `argsFrom` is 2 and `args` gives `route`.
struct Command {
  std::string name;
  size_t argsFrom = 1;  // where the command's arguments begin in the record's argv
  const ExecTraceRecord* record = nullptr;

  std::vector<std::string> args() const {
    const auto& argv = record->argv;
    // An argv that is empty or ends before `argsFrom` has no arguments; without this test the
    // start iterator could pass the end.
    return argsFrom >= argv.size()
               ? std::vector<std::string>{}
               : std::vector<std::string>(argv.begin() + static_cast<long>(argsFrom), argv.end());
  }
  bool hasArgs(const std::vector<std::string>& args) const {
    return argumentsMatch(*record, argsFrom, args);
  }
};

// The command an exec stands for: its name as a multi-call binary would take
// it (argv[0], or argv[1] after "busybox"), else the name of the file it ran.
std::optional<Command> interceptedCommand(const ExecTraceRecord& e, const DivergenceRules& rules) {
  const std::string first = baseName(e.argv.empty() ? e.path : e.argv[0]);
  std::vector<Command> candidates;
  if (first == "busybox" && e.argv.size() >= 2) {
    candidates.push_back({e.argv[1], 2, &e});
  } else {
    candidates.push_back({first, 1, &e});
  }
  candidates.push_back({baseName(e.path), 1, &e});
  candidates.push_back({baseName(e.exe), 1, &e});
  // Order matters: the name the program was called by comes first, then the path, then the
  // executable. With argv[0] `sh` and path `/sbin/ip`, where only `ip` is intercepted, the second
  // candidate is chosen.
  for (auto& candidate : candidates) {
    if (rules.intercepted.contains(candidate.name)) return std::move(candidate);
  }
  return std::nullopt;
}

std::string argvText(const ExecTraceRecord& e) {
  const std::string kept = fmt::format("{}", fmt::join(e.argv, " "));
  // A cut record holds only part of its argv, so the text adds the full counts.
  if (!e.cut) return kept;
  return fmt::format("{}… ({} arguments, {} bytes in all)", kept, e.cut->argc, e.cut->bytes);
}

std::string commandText(const std::string& name, const std::vector<std::string>& args) {
  return args.empty() ? name : fmt::format("{} {}", name, fmt::join(args, " "));
}

std::string commandText(const Command& command) {
  const std::string text = commandText(command.name, command.args());
  return command.record->cut ? text + "…" : text;
}

std::string startedAs(const ExecTraceRecord& e) {
  return fmt::format("{} [{}] (pid {})", e.exe, argvText(e), e.pid);
}

// Who started an exec, as the texts say it.
std::string startedBy(const ExecTraceRecord& e) {
  if (e.source == kTraceSourceTerminal) {
    return fmt::format("typed in the debug terminal (session {})", e.session);
  }
  if (e.source == kTraceSourceHost) return "by the app's run on the host";
  return "by the app";
}

// `matched` makes the pairing one to one: a run can account for one audit record, and a run left
// unmatched is looked at again at the end of `findDivergence`.
struct ShimRun {
  Command command;
  TimePoint time;
  bool matched = false;
};

// Tests both directions because either time may be the earlier one. A gap of exactly
// `kMatchWindow` still counts.
bool near(TimePoint a, TimePoint b) { return a - b <= kMatchWindow && b - a <= kMatchWindow; }

// Stretches in which a source's execs were folded rather than recorded:
// from the last record before a fold to the first record of a later
// session of that source, or without end while the folding session may
// still run.
std::vector<std::pair<TimePoint, TimePoint>> foldedStretches(
    const std::vector<ExecTraceRecord>& trace) {
  struct Open {
    TimePoint from;
    long long session;
  };
  std::map<std::string, Open> open;
  std::map<std::string, TimePoint> lastRecord;
  std::vector<std::pair<TimePoint, TimePoint>> stretches;
  for (const ExecTraceRecord& e : trace) {
    const auto time = timetext::parseRfc3339(e.time);
    if (!time) continue;
    if (e.kind == ExecTraceRecord::Kind::Folded) {
      // Only the first fold opens a stretch; later ones from the same source must not move its
      // start. With no exec recorded before it, the stretch starts at the fold itself.
      if (!open.contains(e.source)) {
        const auto last = lastRecord.find(e.source);
        open[e.source] = {last == lastRecord.end() ? *time : last->second, e.session};
      }
      continue;
    }
    if (!e.isExec()) continue;
    lastRecord[e.source] = *time;
    const auto it = open.find(e.source);
    // An exec of the folding session does not close the stretch. If session 4 runs at 10:00 and
    // folds at 10:05, and session 5 of that source first runs at 11:00, the stretch is 10:00 to
    // 11:00.
    if (it != open.end() && it->second.session != e.session) {
      stretches.emplace_back(it->second.from, *time);
      open.erase(it);
    }
  }
  for (const auto& [source, stretch] : open) stretches.emplace_back(stretch.from, TimePoint::max());
  return stretches;
}

}  // namespace

// Compares trace and audit log in both directions. It first collects the shim's runs, then reports
// intercepted commands that ran outside the shim, then pairs each audit record with a shim run,
// and last reports runs that no record claimed. The pairing must come before that last step, which
// relies on the `matched` flags. Entries whose times do not parse are left out of the shim runs.
Divergence findDivergence(const std::vector<ExecTraceRecord>& trace,
                          const std::vector<AuditRec>& records, const DivergenceRules& rules) {
  Divergence result;
  std::vector<std::string>& found = result.found;
  std::vector<ShimRun> shimRuns;
  std::optional<TimePoint> traceStart;
  const auto stretches = foldedStretches(trace);

  for (const ExecTraceRecord& e : trace) {
    if (!e.ran()) continue;
    const auto time = timetext::parseRfc3339(e.time);
    if (!time) continue;
    if (!traceStart) traceStart = *time;
    if (e.exe == rules.shimProgram) {
      shimRuns.push_back({{baseName(e.argv.empty() ? e.path : e.argv[0]), 1, &e}, *time});
    }
  }
  // The later of the two moments is used, because a record older than the kept trace cannot be
  // expected to match. With no usable exec `traceStart` stays unset, and no record is called
  // forged.
  if (traceStart && rules.traceKeptFrom) traceStart = std::max(*traceStart, *rules.traceKeptFrom);

  // The shim runs the real program as its own child, with the same arguments.
  const auto startedByShim = [&](const ExecTraceRecord& e, const Command& command) {
    // The added slash keeps a sibling directory whose name merely begins like `realDir` from
    // matching.
    if (!e.path.starts_with(rules.realDir + "/")) return false;
    for (const ShimRun& run : shimRuns) {
      // Parent pid alone would not do, since pids are reused, so name and arguments must agree
      // too.
      if (run.command.record->pid == e.ppid && run.command.name == command.name &&
          run.command.hasArgs(command.args())) {
        return true;
      }
    }
    return false;
  };
  for (const ExecTraceRecord& e : trace) {
    if (!e.ran() || e.exe == rules.shimProgram) continue;
    const auto command = interceptedCommand(e, rules);
    if (!command || startedByShim(e, *command)) continue;
    // Host runs go to their own list and are not counted as bypasses.
    if (e.source == kTraceSourceHost) {
      result.host.push_back(fmt::format("`{}` ran on the host at {}, started as {}",
                                        commandText(*command), e.time, startedAs(e)));
      continue;
    }
    found.push_back(fmt::format("bypass: `{}` ran at {} without a shim record, started as {}, {}",
                                commandText(*command), e.time, startedAs(e), startedBy(e)));
  }

  for (size_t index = 0; index < records.size(); ++index) {
    const AuditRec& rec = records[index];
    if (rec.type == "start" || rec.result == "granted") continue;
    const auto time = timetext::parseRfc3339(rec.ts);
    ShimRun* matched = nullptr;
    for (ShimRun& run : shimRuns) {
      // Takes the first free run in trace order, so two identical commands close together use up
      // two runs and a third identical record finds none. A record whose time does not parse
      // matches nothing, and the time-based exemptions below do not cover it either.
      if (!run.matched && time && near(run.time, *time) && run.command.name == rec.cmd &&
          run.command.hasArgs(rec.args)) {
        run.matched = true;
        matched = &run;
        break;
      }
    }
    if (matched && matched->command.record->source == kTraceSourceTerminal) {
      // The index refers to `records` as passed in, so it is valid only while that list keeps its
      // order.
      result.terminalRecords.push_back(index);
      result.terminal.push_back(fmt::format("`{}` ({}) at {}: {}", commandText(rec.cmd, rec.args),
                                            rec.result, rec.ts,
                                            startedBy(*matched->command.record)));
    }
    if (matched || !traceStart) continue;
    if (time && *time + kMatchWindow < *traceStart) continue;  // from before the trace kept
    // Execs inside a folded stretch were not recorded one by one, so a missing match proves
    // nothing there. The window widens the stretch at both ends.
    const bool inStretch =
        time && std::any_of(stretches.begin(), stretches.end(), [&](const auto& stretch) {
          return *time + kMatchWindow >= stretch.first &&
                 (stretch.second == TimePoint::max() || *time <= stretch.second + kMatchWindow);
        });
    if (inStretch) continue;
    found.push_back(
        fmt::format("forged or replayed: audit record `{}` ({}) at {} matches no exec in the trace",
                    commandText(rec.cmd, rec.args), rec.result, rec.ts));
  }

  for (const ShimRun& run : shimRuns) {
    // Runs from before `recordsKeptFrom` are skipped, as their audit records may no longer be in
    // the log.
    if (run.matched || (rules.recordsKeptFrom && run.time < *rules.recordsKeptFrom)) continue;
    found.push_back(fmt::format(
        "bypass: `{}` ran through the shim at {} but the audit log has no record of it (pid {}), "
        "{}",
        commandText(run.command), run.command.record->time, run.command.record->pid,
        startedBy(*run.command.record)));
  }
  return result;
}

}  // namespace pb
