// SPDX-License-Identifier: Apache-2.0
#include "exec/invocation.hpp"

#include <sys/stat.h>

#include <sstream>

namespace pb {

namespace {

// The option names, as both sides spell them.
constexpr const char* kNetns = "netns";
constexpr const char* kRootfs = "rootfs";
constexpr const char* kUid = "uid";
constexpr const char* kCap = "cap";
constexpr const char* kBind = "bind";
constexpr const char* kDebug = "debug";
constexpr const char* kTrace = "trace";
constexpr const char* kTraceSource = "trace-source";
constexpr const char* kTraceOnly = "trace-only";
constexpr const char* kCgroup = "cgroup";

// The constants carry no dashes because the parser registers the bare names; only the written line
// needs them.
std::string option(const char* name) { return std::string("--") + name; }

// Inverse of splitCommas for non-empty items without commas: NET_ADMIN and NET_RAW become
// "NET_ADMIN,NET_RAW".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::vector<std::string> splitCommas(const std::string& list) {
  std::vector<std::string> items;
  // Without this, an empty list would yield one empty item, and an invocation without capabilities
  // would not survive being written and parsed.
  if (list.empty()) return items;
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    // At the last item comma is npos, and substr cuts the oversized count at the end of the
    // string. Empty items are kept: "A,,B" gives "A", "" and "B".
    items.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// With no slash, npos + 1 wraps to 0 and the whole path is returned; "/usr/sbin/ip" has its last
// slash at 9, so the name starts at 10.
std::string_view baseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// pb-exec's own arguments: its options, "--", then the command. The
// namespace is not among them: `ip netns exec` joins it.
std::vector<std::string> execArguments(const ExecInvocation& invocation) {
  std::vector<std::string> args;
  const auto add = [&args](const char* name, const std::string& value) {
    args.push_back(option(name));
    args.push_back(value);
  };
  // Root and uid are left out here, so values set in a trace-only invocation do not reach the
  // other side. Otherwise both are written, even when empty or 0.
  if (invocation.traceOnly) {
    args.push_back(option(kTraceOnly));
  } else {
    add(kRootfs, invocation.rootfs);
    add(kUid, std::to_string(invocation.uid));
  }
  if (!invocation.capabilities.empty()) add(kCap, joined(invocation.capabilities));
  if (!invocation.trace.empty()) add(kTrace, invocation.trace);
  if (!invocation.traceSource.empty()) add(kTraceSource, invocation.traceSource);
  if (!invocation.cgroup.empty()) add(kCgroup, invocation.cgroup);
  // One option per bind, unlike the capabilities, so a comma in a path does no harm.
  for (const auto& bind : invocation.binds) add(kBind, bind);
  if (invocation.debug) args.push_back(option(kDebug));
  // Marks where the options end, so a command word that starts with a dash is left to the command.
  args.emplace_back("--");
  args.insert(args.end(), invocation.argv.begin(), invocation.argv.end());
  return args;
}

}  // namespace

std::vector<std::string> ipNetnsExecArguments(const ExecInvocation& invocation) {
  // With `ip` itself as word 0, the namespace is word 3 and the program word 4;
  // recogniseExecInvocation reads them at those positions.
  std::vector<std::string> args = {"netns", "exec", invocation.netns, invocation.program};
  const auto own = execArguments(invocation);
  args.insert(args.end(), own.begin(), own.end());
  return args;
}

// A namespace set in the invocation does not appear in this line, since execArguments leaves it
// out.
std::vector<std::string> execCommandLine(const ExecInvocation& invocation) {
  std::vector<std::string> line = {invocation.program};
  const auto own = execArguments(invocation);
  line.insert(line.end(), own.begin(), own.end());
  return line;
}

FlagSet::Outcome parseExecArguments(const std::vector<std::string>& arguments,
                                    ExecInvocation& invocation, std::ostream& out) {
  // Starts from the caller's capabilities, so they remain when --cap is absent.
  std::string capList = joined(invocation.capabilities);
  FlagSet flags{std::string(kExecProgramName)};
  flags.addString(kNetns, &invocation.netns, "目标网络命名空间名（在 /var/run/netns/ 下）");
  flags.addString(kRootfs, &invocation.rootfs, "chroot 目标（沙箱根文件系统）");
  flags.addInt(kUid, &invocation.uid, "宿主端 uid（沙箱内 uid 0 映射到此）");
  flags.addString(kCap, &capList, "逗号分隔的 capability 列表（如 NET_ADMIN,NET_RAW）");
  flags.addValue(kBind, std::make_unique<ListFlag>(&invocation.binds),
                 "bind mount：格式 <src>:<dst>（dst 是 chroot 内路径）。可多次指定");
  flags.addBool(kTraceOnly, &invocation.traceOnly,
                "only trace the command's execs: no namespace, no root, no change of user or "
                "capabilities (needs --trace)");
  flags.addBool(kDebug, &invocation.debug, "打印调试信息到 stderr");
  flags.addString(kTrace, &invocation.trace,
                  "exec trace file, written by a process outside the sandbox (its directory must "
                  "be root's alone)");
  flags.addString(kTraceSource, &invocation.traceSource,
                  "who the traced execs are recorded as: app (default), terminal or host");
  flags.addString(kCgroup, &invocation.cgroup,
                  "cgroup (path in the version 2 hierarchy) to enter before the command starts");
  const auto outcome = flags.parse(arguments, out);
  // Capabilities and argv are replaced only on success, but the other options are bound straight
  // to the invocation's fields. After Help or Error the caller should not rely on its contents.
  if (outcome == FlagSet::Outcome::Parsed) {
    invocation.capabilities = splitCommas(capList);
    invocation.argv = flags.args();
  }
  return outcome;
}

// The NUL ends a word rather than separating two, so the final one adds no empty word, while an
// empty argument in the middle is kept: "a\0\0b\0" gives "a", "" and "b". A last word without its
// NUL is still taken.
std::vector<std::string> splitCmdline(std::string_view cmdline) {
  std::vector<std::string> words;
  while (!cmdline.empty()) {
    const size_t end = cmdline.find('\0');
    words.emplace_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return words;
}

std::optional<ExecInvocation> recogniseExecInvocation(std::string_view cmdline) {
  const std::vector<std::string> words = splitCmdline(cmdline);
  // Five words are the least that include a program at index 4; the size test comes first so the
  // indexing stays in range.
  const bool viaIp =
      words.size() >= 5 && baseName(words[0]) == "ip" && words[1] == "netns" && words[2] == "exec";
  const size_t programAt = viaIp ? 4 : 0;
  // Also turns away an empty command line, where 0 words is not more than index 0.
  if (words.size() <= programAt || baseName(words[programAt]) != kExecProgramName) {
    return std::nullopt;
  }
  ExecInvocation invocation{.netns = viaIp ? words[3] : "", .program = words[programAt]};
  // A --netns among the options wins over the joined namespace, as it would in pb-exec.
  std::ostringstream discarded;
  // Starts just past the program: at word 5 through `ip`, at word 1 otherwise.
  const std::vector<std::string> arguments(words.begin() + static_cast<long>(programAt) + 1,
                                           words.end());
  // Help counts as no invocation too, since such a process launches no command. The parser's
  // messages concern another process's line and are dropped.
  if (parseExecArguments(arguments, invocation, discarded) != FlagSet::Outcome::Parsed) {
    return std::nullopt;
  }
  return invocation;
}

std::string execBesideProgram(const std::string& programPath) {
  const size_t slash = programPath.rfind('/');
  if (slash == std::string::npos) return std::string(kExecProgramName);
  // The slash is kept, so "/opt/pb/router" gives "/opt/pb/pb-exec" and a program directly under
  // "/" works as well.
  const std::string beside = programPath.substr(0, slash + 1) + std::string(kExecProgramName);
  struct stat st {};
  // Only existence is tested, not whether the file can be executed; any stat failure falls back to
  // the bare name.
  return ::stat(beside.c_str(), &st) == 0 ? beside : std::string(kExecProgramName);
}

}  // namespace pb
