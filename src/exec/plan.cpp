// SPDX-License-Identifier: Apache-2.0
#include "exec/plan.hpp"

#include <fmt/format.h>

#include "common/go_text.hpp"
#include "exec/capabilities.hpp"

namespace pb::exec {

namespace {

// The --cap value as given: the names joined by commas.
std::string capabilityList(const ExecInvocation& invocation) {
  std::string list;
  for (const auto& name : invocation.capabilities) list += (list.empty() ? "" : ",") + name;
  return list;
}

}  // namespace

// Works on the text alone, so symbolic links are not looked at. Elements are collected in `parts`,
// and ".." removes the one before it: "/a/./b/../c" gives a, b, then a, then a, c, and so "/a/c".
// An empty path becomes ".".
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
      // A relative path keeps the ".." elements it cannot resolve, so "a/../../b" becomes "../b".
      // They must not cancel each other, hence the test of the last part. In a rooted path they
      // are dropped.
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
  // Only a relative path can end up empty here, for example "a/..".
  return out.empty() ? "." : out;
}

// With rootfs "/r", "/srv/d:etc/x" gives source "/srv/d", inside "/etc/x" and target "/r/etc/x".
// Later colons belong to the destination, and an empty destination means the root itself. The
// source is taken as written.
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
  // `inside` already starts with a slash; the second cleaning removes the doubled one.
  bind.target = cleanPath(std::string(rootfs) + "/" + bind.inside);
  return bind;
}

// Tracing without a sandbox needs a trace path in place of a root; a command is needed either way.
bool hasRootAndCommand(const ExecInvocation& invocation) {
  const bool where = invocation.traceOnly ? !invocation.trace.empty() : !invocation.rootfs.empty();
  return where && !invocation.argv.empty();
}

std::string describeOptions(const ExecInvocation& invocation) {
  return fmt::format("rootfs={} uid={} cmd={} caps={} binds={}", invocation.rootfs, invocation.uid,
                     gotext::list(invocation.argv), gotext::quote(capabilityList(invocation)),
                     gotext::list(invocation.binds));
}

// Stops at the first problem, in the order usage, trace source, binds, capabilities, and hands out
// no partly filled plan.
Result<Plan> makePlan(const ExecInvocation& invocation) {
  if (!hasRootAndCommand(invocation)) return fail(std::string(kUsageMessage));
  Plan plan;
  plan.netns = invocation.netns;
  plan.rootfs = invocation.rootfs;
  plan.uid = invocation.uid;
  plan.argv = invocation.argv;
  plan.debug = invocation.debug;
  plan.tracePath = invocation.trace;
  plan.traceOnly = invocation.traceOnly;
  // When no source is given, the plan keeps its default, kTraceSourceApp.
  if (!invocation.traceSource.empty()) {
    if (!isTraceSource(invocation.traceSource)) {
      return fail(fmt::format("invalid --trace-source {} (expect app, terminal or host)",
                              gotext::quote(invocation.traceSource)));
    }
    plan.traceSource = invocation.traceSource;
  }
  for (const auto& value : invocation.binds) {
    auto bind = parseBind(value, invocation.rootfs);
    if (!bind) return std::unexpected(bind.error());
    plan.binds.push_back(std::move(*bind));
  }
  auto caps = resolveCapList(capabilityList(invocation));
  if (!caps) return std::unexpected(caps.error());
  plan.caps = std::move(*caps);
  return plan;
}

}  // namespace pb::exec
