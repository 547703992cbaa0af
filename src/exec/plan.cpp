#include "exec/plan.hpp"

#include <fmt/format.h>

#include "common/go_text.hpp"
#include "exec/capabilities.hpp"

namespace pb::exec {

void registerFlags(FlagSet& flags, Options& options) {
  flags.addString("netns", &options.netns, "目标网络命名空间名（在 /var/run/netns/ 下）");
  flags.addString("rootfs", &options.rootfs, "chroot 目标（沙箱根文件系统）");
  flags.addInt("uid", &options.uid, "宿主端 uid（沙箱内 uid 0 映射到此）");
  flags.addString("cap", &options.caps, "逗号分隔的 capability 列表（如 NET_ADMIN,NET_RAW）");
  flags.addValue("bind", std::make_unique<ListFlag>(&options.binds),
                 "bind mount：格式 <src>:<dst>（dst 是 chroot 内路径）。可多次指定");
  flags.addBool("debug", &options.debug, "打印调试信息到 stderr");
  flags.addString("trace", &options.trace,
                  "exec trace file, written by a process outside the sandbox (its directory must "
                  "be root's alone)");
}

FlagSet::Outcome parseOptions(const std::vector<std::string>& arguments, Options& options,
                              std::ostream& out) {
  FlagSet flags("pb-exec");
  registerFlags(flags, options);
  const auto outcome = flags.parse(arguments, out);
  if (outcome == FlagSet::Outcome::Parsed) options.command = flags.args();
  return outcome;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<BindSpec> parseBind(std::string_view value, std::string_view rootfs) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) {
    return fail(fmt::format("invalid --bind {} (expect src:dst)", gotext::quote(value)));
  }
  BindSpec bind;
  bind.source = std::string(value.substr(0, colon));
  std::string destination(value.substr(colon + 1));
  if (!destination.starts_with('/')) destination.insert(0, "/");
  // Cleaning as an absolute path first keeps "/../../etc" at the root's /etc
  // instead of letting it climb out of the root when joined.
  bind.inside = cleanPath(destination);
  bind.target = cleanPath(std::string(rootfs) + "/" + bind.inside);
  return bind;
}

bool hasRootAndCommand(const Options& options) {
  return !options.rootfs.empty() && !options.command.empty();
}

std::string describeOptions(const Options& options) {
  return fmt::format("rootfs={} uid={} cmd={} caps={} binds={}", options.rootfs, options.uid,
                     gotext::list(options.command), gotext::quote(options.caps),
                     gotext::list(options.binds));
}

Result<Plan> makePlan(const Options& options) {
  if (!hasRootAndCommand(options)) return fail(std::string(kUsageMessage));
  Plan plan;
  plan.netns = options.netns;
  plan.rootfs = options.rootfs;
  plan.uid = options.uid;
  plan.argv = options.command;
  plan.debug = options.debug;
  plan.tracePath = options.trace;
  for (const auto& value : options.binds) {
    auto bind = parseBind(value, options.rootfs);
    if (!bind) return std::unexpected(bind.error());
    plan.binds.push_back(std::move(*bind));
  }
  auto caps = resolveCapList(options.caps);
  if (!caps) return std::unexpected(caps.error());
  plan.caps = std::move(*caps);
  return plan;
}

}  // namespace pb::exec
