// SPDX-License-Identifier: Apache-2.0
#include "router/system_info.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/json_wire.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace pb {

namespace {

// The program file's modification time serves as its build time, so a copy that does not keep
// timestamps shows when it was copied. A failed stat gives an empty string.
std::string programBuildTime(const std::string& programPath) {
  struct stat st {};
  if (::stat(programPath.c_str(), &st) != 0) return "";
  const auto mtime = timetext::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return timetext::localDateTime(mtime);
}

json::Ordered systemInfo(const RouterContext& context) {
  const Settings& settings = context.settings;
  const auto rootfsVersion = fs::readFile(settings.dataDir + "/.pb_rootfs_v1");
  // A map of strings: keys in byte order.
  json::Map info;
  info["version"] = settings.version;
  info["rootfs_ver"] = rootfsVersion ? text::trimSpace(*rootfsVersion) : "";
  info["router_build"] = programBuildTime(settings.programPath);
  info["gwid"] = settings.gwid;
  info["data_dir"] = context.manager.appsDir();
  info["subnet"] = context.network.Subnet();
  info["bridge_ip"] = context.network.BridgeIP();
  info["gateway"] = context.network.Gateway();
  info["panel_port"] = settings.port;
  return json::Ordered(info);
}

}  // namespace

// The lock is held while the report is made, so callers arriving together wait and share one
// build. A rebuild makes a new string, so holders of the old pointer keep theirs unchanged.
std::shared_ptr<const std::string> SystemReport::text() {
  constexpr auto kFreshFor = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // A report made at 10.0 s is still handed out at 10.9 s and replaced at 11.0 s.
  if (!text_ || now - madeAt_ >= kFreshFor) {
    text_ = std::make_shared<const std::string>(json::compact(systemInfo(context_)));
    madeAt_ = now;
  }
  return text_;
}

}  // namespace pb
