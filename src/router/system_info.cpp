#include "router/system_info.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace pb {

namespace {

std::string programBuildTime(const std::string& programPath) {
  struct stat st {};
  if (::stat(programPath.c_str(), &st) != 0) return "";
  const auto mtime = timetext::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return timetext::localDateTime(mtime);
}

}  // namespace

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

}  // namespace pb
