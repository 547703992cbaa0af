// SPDX-License-Identifier: Apache-2.0
// Finishing a level-2 run: the comparison with the before-snapshots and the
// undoing of what belongs to the app.

#include "router/level2/run_finish.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "router/apps/app_layout.hpp"
#include "router/level2/file_manifest.hpp"

namespace pb {

namespace {

constexpr size_t kMaxSaveLine = 64 * 1024;

// Splits at line feeds and keeps empty pieces: "a\n" gives "a" and "". The views point into the
// text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Splits at runs of white space and yields no empty words. The words are views into the line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool isDecimal(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "\n") + item;
  return out;
}

// A file that cannot be read counts as empty, so a missing "after" snapshot simply yields no
// additions.
std::string readOrEmpty(const std::string& path) {
  auto text = fs::readFile(path);
  return text ? std::move(*text) : std::string();
}

// The captured output is dropped and only the status counts. Callers use this to record just those
// actions whose command worked.
bool succeeded(ProcessRunner& runner, std::vector<std::string> argv) {
  return runner.run({.argv = std::move(argv), .capture = Capture::Combined}).status.has_value();
}

// Deletes each added rule by its whole listing (preference, selector and
// action) and flushes every numbered table the rule looked up; named tables
// such as "main" are never flushed. A preference alone could name the
// host's own rule that shares it.
void undoRules(const L2Host& host, const std::vector<std::string>& addedRules,
               std::vector<std::string>& actions) {
  // For "100: from all lookup 200" this runs "ip rule del pref 100 from all lookup 200" and then
  // flushes table 200. The flush is tried even if the deletion failed.
  for (const auto& rule : addedRules) {
    if (auto command = ruleDeleteCommand(rule); command && succeeded(host.runner, *command)) {
      actions.push_back(joinArgv(*command));
    }
    const auto words = fields(rule);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "lookup" || !isDecimal(words[i + 1])) continue;
      const std::string table(words[i + 1]);
      if (succeeded(host.runner, {"ip", "route", "flush", "table", table})) {
        actions.push_back("ip route flush table " + table);
      }
    }
  }
}

bool sameChain(const FirewallChain& a, const FirewallChain& b) {
  return a.table == b.table && a.name == b.name;
}

// The app's chains present now go, table by table; one that was there before
// the run began belongs to the host (or to a run already finished) and stays.
void removeChains(const L2Host& host, const std::string& appID, const std::string& beforeSave,
                  std::vector<std::string>& actions) {
  // Chains are compared by table and name together, so a chain "WEB" that was in "filter" before
  // does not protect a new "WEB" in "nat".
  const auto before = appChainsByTable(beforeSave, appID);
  // Reads the live state rather than the "after" snapshot, so the removal works on what exists at
  // this moment.
  const std::string saved = commandOutput(host.runner, "iptables-save", {});
  for (const auto& chain : appChainsByTable(saved, appID)) {
    if (std::any_of(before.begin(), before.end(),
                    [&](const FirewallChain& old) { return sameChain(old, chain); })) {
      continue;
    }
    const std::string& table = chain.table;
    // iptables refuses to delete a chain that is still jumped to or still holds rules. The jump
    // from PREROUTING and the chain's own rules therefore go first; failures there are ignored,
    // since the deletion below decides what gets recorded.
    if (table == "mangle" || table == "nat") {
      (void)succeeded(host.runner, {"iptables", "-t", table, "-D", "PREROUTING", "-j", chain.name});
    }
    (void)succeeded(host.runner, {"iptables", "-t", table, "-F", chain.name});
    if (succeeded(host.runner, {"iptables", "-t", table, "-X", chain.name})) {
      actions.push_back(fmt::format("iptables -t {} delete chain {}", table, chain.name));
    }
  }
}

// Calls `fn(table, chain)` for each chain declaration of a save text, up to
// the first over-long line.
template <class Fn>
void forEachDeclaredChain(const std::string& saveText, Fn&& fn) {
  // Carries over from line to line: "*nat" sets it, and a later ":WEB_IN - [0:0]" is reported as
  // table "nat", chain "WEB_IN". It is empty until the first table line.
  std::string_view table;
  for (const auto line : lines(saveText)) {
    // A line this long is not a firewall save text; reading stops there.
    if (line.size() > kMaxSaveLine) break;
    const auto words = fields(line);
    if (words.empty()) continue;
    if (words[0].starts_with('*')) table = words[0].substr(1);
    if (words[0].starts_with(':')) fn(table, words[0].substr(1));
  }
}

}  // namespace

// Gives the prefix looked for in chain names: "my-app2" becomes "MY_APP2". Characters other than
// "-" and a to z stay as they are.
std::string l2AppKey(const std::string& appID) {
  std::string key = appID;
  for (char& c : key) {
    if (c == '-')
      c = '_';
    else if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// Compares as sets of trimmed lines, not by position. Moved lines are not reported, a changed line
// shows up in its new form, and a removed one leaves no trace. Results keep the order of the later
// text, and a new line that occurs twice is reported twice.
std::vector<std::string> lineDiff(const std::string& before, const std::string& after) {
  std::unordered_set<std::string_view> seen;
  for (auto line : lines(before)) {
    line = text::trimView(line);
    if (!line.empty()) seen.insert(line);
  }
  std::vector<std::string> added;
  for (auto line : lines(after)) {
    line = text::trimView(line);
    if (!line.empty() && !seen.contains(line)) added.emplace_back(line);
  }
  return added;
}

// Needed because an id can yield such a name: "input" has the key "INPUT", and the host's own
// chain must not pass for the app's.
bool isBuiltinChain(std::string_view name) {
  for (const char* builtin : {"INPUT", "OUTPUT", "FORWARD", "PREROUTING", "POSTROUTING"}) {
    if (name == builtin) return true;
  }
  return false;
}

bool isAppChain(std::string_view name, const std::string& appID) {
  const std::string key = l2AppKey(appID);
  // Every name starts with the empty key: without an id nothing is the app's.
  if (key.empty() || isBuiltinChain(name) || !name.starts_with(key)) return false;
  // The key must end at a boundary: for the id "web", "WEB", "WEB_IN" and "WEB-OUT" match, but
  // "WEBMAIL" does not.
  const std::string_view rest = name.substr(key.size());
  return rest.empty() || rest.starts_with('_') || rest.starts_with('-');
}

// Gives bare names for the run's record, so a chain declared in two tables appears twice. Removal
// needs the table as well and uses appChainsByTable.
std::vector<std::string> parseChainNames(const std::string& saveText, const std::string& appID) {
  std::vector<std::string> chains;
  forEachDeclaredChain(saveText, [&](std::string_view, std::string_view name) {
    if (isAppChain(name, appID)) chains.emplace_back(name);
  });
  return chains;
}

// A declaration that comes before any table line is skipped, as a chain cannot be removed without
// knowing its table.
std::vector<FirewallChain> appChainsByTable(const std::string& saveText, const std::string& appID) {
  std::vector<FirewallChain> chains;
  forEachDeclaredChain(saveText, [&](std::string_view table, std::string_view name) {
    if (!table.empty() && isAppChain(name, appID)) {
      chains.push_back({std::string(table), std::string(name)});
    }
  });
  return chains;
}

// Turns a line as "ip rule" lists it into the arguments that delete it. No command results if the
// line does not start with a decimal preference, with or without its colon, or has nothing but
// flags after it.
std::optional<std::vector<std::string>> ruleDeleteCommand(std::string_view ruleLine) {
  const auto words = fields(ruleLine);
  if (words.size() < 2) return std::nullopt;
  std::string_view pref = words[0];
  if (pref.ends_with(':')) pref.remove_suffix(1);
  if (!isDecimal(pref)) return std::nullopt;
  std::vector<std::string> command = {"ip", "rule", "del", "pref", std::string(pref)};
  for (size_t i = 1; i < words.size(); ++i) {
    // State flags such as "[detached]" are shown, not part of the rule.
    if (!words[i].starts_with('[')) command.emplace_back(words[i]);
  }
  // A preference alone would match whichever rule holds it first.
  if (command.size() == 5) return std::nullopt;
  return command;
}

namespace {

// The executable or the command line of process NAME holds `marker`.
bool processShowsMarker(const L2Host& host, const std::string& name, std::string_view marker) {
  const std::string base = host.procRoot + "/" + name;
  char exe[4096];
  const ssize_t n = ::readlink((base + "/exe").c_str(), exe, sizeof exe);
  // readlink adds no terminating zero, so the length comes from its result; a failed read gives an
  // empty path, which cannot hold the marker.
  const std::string_view exePath(exe, n > 0 ? static_cast<size_t>(n) : 0);
  std::string cmdline = readOrEmpty(base + "/cmdline");
  // The kernel separates the arguments with zero bytes; blanks make them one readable line to
  // search.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return exePath.find(marker) != std::string_view::npos ||
         cmdline.find(marker) != std::string::npos;
}

// The slash after the host directory keeps similar names apart: a directory ending in "web" is not
// found in a path through "web2".
std::string appMarker(const std::string& appID) { return hostDirFor(appID) + "/.pkg/"; }

}  // namespace

std::vector<long> processIDsForApp(const L2Host& host, const std::string& appID) {
  std::vector<std::string> names;
  if (appID.empty()) return {};
  if (DIR* dir = ::opendir(host.procRoot.c_str())) {
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      // At most nine digits, so the number fits a pid_t and stol cannot overflow. Process 1 is
      // left out.
      if (isDecimal(name) && name.size() < 10 && std::stol(std::string(name)) > 1) {
        names.emplace_back(name);
      }
    }
    ::closedir(dir);
  }
  // The names are sorted as text, so "100" comes before "99"; the order is stable but not numeric.
  std::sort(names.begin(), names.end());
  const std::string marker = appMarker(appID);
  std::vector<long> pids;
  for (const auto& name : names) {
    if (processShowsMarker(host, name, marker)) pids.push_back(std::stol(name));
  }
  return pids;
}

// Asks first, then forces. The processes are listed anew for each signal, so SIGKILL also reaches
// those started during the grace period and passes over those that have ended. The wait takes
// place even when nothing was found.
std::vector<std::string> killAppProcessTree(const L2Host& host, const std::string& appID) {
  std::vector<std::string> actions;
  const std::string marker = appMarker(appID);
  const auto signalAll = [&](int signal, const char* name) {
    for (const long pid : processIDsForApp(host, appID)) {
      // Looks the process up again when it is about to be signalled, because its number may have
      // passed to another process since the listing.
      const auto stillTheApps = [&] {
        return processShowsMarker(host, std::to_string(pid), marker);
      };
      if (host.signalIfStill(static_cast<pid_t>(pid), signal, stillTheApps)) {
        actions.push_back(fmt::format("{} pid={}", name, pid));
      }
    }
  };
  signalAll(SIGTERM, "SIGTERM");
  std::this_thread::sleep_for(host.termGrace);
  signalAll(SIGKILL, "SIGKILL");
  return actions;
}

// The order matters. Processes end first, so they cannot go on changing rules or files while these
// are compared. The "after" snapshots come before the undoing, since the differences between them
// and the "before" ones say what to undo.
void finishL2Run(const L2Host& host, l2Run& run) {
  const std::string& dir = run.SnapshotDir;
  // Listed before the killing, as the record would otherwise miss the processes that it ends.
  const auto found = processIDsForApp(host, run.App);
  run.Processes.assign(found.begin(), found.end());
  for (auto& action : killAppProcessTree(host, run.App)) run.Actions.push_back(std::move(action));

  writeCommandSnapshots(host, dir, ".after");
  const auto snapshot = [&](const char* name) { return readOrEmpty(dir + "/" + name); };
  run.AddedRules = lineDiff(snapshot("ip-rule.before"), snapshot("ip-rule.after"));
  run.AddedRoutes = lineDiff(snapshot("ip-route-all.before"), snapshot("ip-route-all.after"));
  run.AddedChains = lineDiff(joined(parseChainNames(snapshot("iptables.before"), run.App)),
                             joined(parseChainNames(snapshot("iptables.after"), run.App)));

  undoRules(host, run.AddedRules, run.Actions);
  // Gets the whole earlier save text instead of AddedChains, which holds names without their
  // tables.
  removeChains(host, run.App, snapshot("iptables.before"), run.Actions);

  const std::string files = fileManifest(host.manifestRoots);
  writeSnapshotFile(dir, "files.after", files);
  // A file whose size, time, owner, permissions or content changed appears with its new line; a
  // deleted one does not appear.
  run.FileChanges = lineDiff(snapshot("files.before"), files);

  run.StoppedAt = utcNanoText(std::chrono::system_clock::now());
  // Set only once the work above is done. A finish cut short before the write leaves the stored
  // run open, so finishUnfinishedL2Run can take it up again.
  run.State = kL2Stopped;
  writeL2Run(run);
}

// Returns true only if it finished a run. With no current run, or one in another state such as
// stopped or failed, it does nothing, so it can be called repeatedly.
bool finishUnfinishedL2Run(const L2Host& host, const std::string& appsDir,
                           const std::string& appID) {
  auto run = loadCurrentL2Run(appsDir, appID);
  if (!run || (run->State != kL2Running && run->State != kL2Starting)) return false;
  finishL2Run(host, *run);
  return true;
}

}  // namespace pb
