/*
 * Compares the exec trace with the audit records and tells what has no counterpart on the other
 * side. findDivergence first walks the trace to collect shim runs and unrecorded gaps, then walks
 * it again for intercepted commands the shim did not start; after that it pairs records with shim
 * runs and finally reports the runs left over. The order is needed: the second walk looks for
 * parents among all shim runs, and the last loop relies on the `matched` flags set while pairing.
 */
#include "router/audit/divergence.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace pb {

namespace {

using timetext::TimePoint;

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Command {
  std::string name;
  std::vector<std::string> args;
};

// Starting past the end gives an empty list, so callers can pass an empty argv without checking.
std::vector<std::string> tail(const std::vector<std::string>& list, size_t from) {
  return from >= list.size()
             ? std::vector<std::string>{}
             : std::vector<std::string>(list.begin() + static_cast<long>(from), list.end());
}

// The command an exec stands for: its name as a multi-call binary would take
// it (argv[0], or argv[1] after "busybox"), else the name of the file it ran.
std::optional<Command> interceptedCommand(const ExecTraceRecord& e, const DivergenceRules& rules) {
  // With argv "busybox wget -q" the command is wget with the argument -q; with "/bin/wget -q" the
  // directory is cut off and the result is the same.
  const std::string first = baseName(e.argv.empty() ? e.path : e.argv[0]);
  std::vector<Command> candidates;
  if (first == "busybox" && e.argv.size() >= 2) {
    candidates.push_back({e.argv[1], tail(e.argv, 2)});
  } else {
    candidates.push_back({first, tail(e.argv, 1)});
  }
  // These catch a program started under a made-up argv[0]: path "/tmp/nft" with argv "x list" is
  // still nft with the argument list. The first intercepted name wins.
  candidates.push_back({baseName(e.path), tail(e.argv, 1)});
  candidates.push_back({baseName(e.exe), tail(e.argv, 1)});
  for (auto& candidate : candidates) {
    if (rules.intercepted.contains(candidate.name)) return std::move(candidate);
  }
  return std::nullopt;
}

std::string commandText(const std::string& name, const std::vector<std::string>& args) {
  return args.empty() ? name : fmt::format("{} {}", name, fmt::join(args, " "));
}

std::string startedAs(const ExecTraceRecord& e) {
  return fmt::format("{} [{}] (pid {})", e.exe, fmt::join(e.argv, " "), e.pid);
}

// Who started an exec, as the texts say it.
std::string startedBy(const ExecTraceRecord& e) {
  if (e.source == kTraceSourceTerminal) {
    return fmt::format("typed in the debug terminal (session {})", e.session);
  }
  if (e.source == kTraceSourceHost) return "by the app's run on the host";
  return "by the app";
}

// `entry` points into the trace given to findDivergence, so a run must not outlive it. `matched`
// lets a run answer for one record at most.
struct ShimRun {
  const ExecTraceRecord* entry;
  Command command;
  TimePoint time;
  bool matched = false;
};

// Tested in both directions because either time may be the earlier one; a distance of exactly the
// window still counts.
bool near(TimePoint a, TimePoint b) { return a - b <= kMatchWindow && b - a <= kMatchWindow; }

}  // namespace

Divergence findDivergence(const std::vector<ExecTraceRecord>& trace,
                          const std::vector<AuditRec>& records, const DivergenceRules& rules) {
  Divergence result;
  std::vector<std::string>& found = result.found;
  std::vector<ShimRun> shimRuns;
  std::optional<TimePoint> traceStart;
  // Stretches where execs went unrecorded: their shim records cannot be judged.
  std::vector<std::pair<TimePoint, TimePoint>> gaps;
  std::optional<TimePoint> previous;

  for (const ExecTraceRecord& e : trace) {
    const auto time = timetext::parseRfc3339(e.time);
    if (!time) continue;
    if (e.notRecorded > 0) {
      // The gap reaches from the last entry with a readable time to this marker: an entry at
      // 10:00:00 and a marker at 10:00:20 give those twenty seconds. A marker with nothing before
      // it gives a gap of zero length.
      gaps.emplace_back(previous.value_or(*time), *time);
      previous = *time;
      continue;
    }
    previous = *time;
    if (!traceStart) traceStart = *time;
    // A program that could not be confirmed is named by nothing but a path
    // that a racing thread may have changed: it is told as unknown. If that
    // path was the shim's, the shim record it may have written is its own.
    if (e.exe.empty()) {
      found.push_back(fmt::format(
          "unconfirmed: an exec at {} asked for {} [{}] (pid {}), {}; its process ended before "
          "the program it ran could be read, so what ran is unknown",
          e.time, e.path, fmt::join(e.argv, " "), e.pid, startedBy(e)));
    }
    // A confirmed program is simply compared with the shim. An unconfirmed one counts as a shim
    // run only if its command is intercepted and its path lies outside realDir, where the real
    // programs are.
    const bool viaShim =
        e.exe == rules.shimProgram ||
        (e.exe.empty() && !e.path.starts_with(rules.realDir + "/") && interceptedCommand(e, rules));
    if (viaShim) {
      shimRuns.push_back(
          {&e, {baseName(e.argv.empty() ? e.path : e.argv[0]), tail(e.argv, 1)}, *time});
    }
  }

  // The shim runs the real program as its own child, with the same arguments.
  const auto startedByShim = [&](const ExecTraceRecord& e, const Command& command) {
    // Path, parent pid, name and arguments must all agree. An app that calls a program in realDir
    // itself has no shim run as its parent and is therefore reported.
    if (!e.path.starts_with(rules.realDir + "/")) return false;
    for (const ShimRun& run : shimRuns) {
      if (run.entry->pid == e.ppid && run.command.name == command.name &&
          run.command.args == command.args) {
        return true;
      }
    }
    return false;
  };
  for (const ExecTraceRecord& e : trace) {
    // Unconfirmed execs were already told in the first walk, and runs of the shim itself are
    // judged in the last loop.
    if (e.notRecorded > 0 || e.exe.empty() || e.exe == rules.shimProgram) continue;
    const auto command = interceptedCommand(e, rules);
    if (!command || startedByShim(e, *command)) continue;
    found.push_back(fmt::format("bypass: `{}` ran at {} without a shim record, started as {}, {}",
                                commandText(command->name, command->args), e.time, startedAs(e),
                                startedBy(e)));
  }

  for (size_t index = 0; index < records.size(); ++index) {
    const AuditRec& rec = records[index];
    // Start records come from writeStartAudit and not from the shim, so no shim run could match
    // them.
    if (rec.type == "start" || rec.result == "granted") continue;
    const auto time = timetext::parseRfc3339(rec.ts);
    const ShimRun* matched = nullptr;
    // Takes the first free run in trace order. Since a run is used up by its record, the same
    // command recorded twice with one exec behind it leaves the second record unmatched. A record
    // without a readable time matches nothing.
    for (ShimRun& run : shimRuns) {
      if (!run.matched && time && near(run.time, *time) && run.command.name == rec.cmd &&
          run.command.args == rec.args) {
        run.matched = true;
        matched = &run;
        break;
      }
    }
    if (matched && matched->entry->source == kTraceSourceTerminal) {
      // The position in `records`, not the text, identifies the record for the caller.
      result.terminalRecords.push_back(index);
      result.terminal.push_back(fmt::format("`{}` ({}) at {}: {}", commandText(rec.cmd, rec.args),
                                            rec.result, rec.ts, startedBy(*matched->entry)));
    }
    if (matched || !traceStart) continue;
    // With a trace that starts at 12:00:10, a record of 12:00:04 is left out, while one of
    // 12:00:05 is still judged.
    if (time && *time + kMatchWindow < *traceStart) continue;  // from before the trace began
    // The window widens the gap on both sides: one from 12:00:00 to 12:00:20 excuses records from
    // 11:59:55 to 12:00:25.
    const bool inGap =
        time && std::any_of(gaps.begin(), gaps.end(), [&](const auto& gap) {
          return *time + kMatchWindow >= gap.first && *time <= gap.second + kMatchWindow;
        });
    if (inGap) continue;
    found.push_back(
        fmt::format("forged or replayed: audit record `{}` ({}) at {} matches no exec in the trace",
                    commandText(rec.cmd, rec.args), rec.result, rec.ts));
  }

  // What is still unmatched ran without leaving a record. Unconfirmed runs are left out because
  // they were already told as such, and reporting them here would count them twice.
  for (const ShimRun& run : shimRuns) {
    if (run.matched || run.entry->exe.empty() ||
        (rules.recordsKeptFrom && run.time < *rules.recordsKeptFrom)) {
      continue;
    }
    found.push_back(fmt::format(
        "bypass: `{}` ran through the shim at {} but the audit log has no record of it (pid {}), "
        "{}",
        commandText(run.command.name, run.command.args), run.entry->time, run.entry->pid,
        startedBy(*run.entry)));
  }
  return result;
}

}  // namespace pb
