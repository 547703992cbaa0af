#include "cli/review_world.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/fs.hpp"
#include "common/process_runner.hpp"
#include "common/unique_fd.hpp"

namespace pb::cli {

namespace {

namespace fsys = std::filesystem;

Status mountOrFail(const char* source, const std::string& target, const char* type,
                   unsigned long flags, const std::string& data = "") {
  if (::mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
    return std::unexpected(
        sysError(fmt::format("mount {} on {}", type ? type : source, target), errno));
  }
  return {};
}

Status makeDirs(const std::string& path) {
  std::error_code ec;
  fsys::create_directories(path, ec);
  if (ec) return failf("mkdir {}: {}", path, ec.message());
  return {};
}

Status copyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fsys::copy(from, to, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks, ec);
  if (ec) return failf("copy {} to {}: {}", from, to, ec.message());
  return {};
}

Status loopbackUp() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(sysError("socket", errno));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
    return std::unexpected(sysError("lo flags", errno));
  }
  request.ifr_flags |= IFF_UP;
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) {
    return std::unexpected(sysError("lo up", errno));
  }
  return {};
}

// The host's own file wins: the overlay makes any change to it throwaway.
Status provideFile(const std::string& source, const std::string& target) {
  std::error_code ec;
  if (fsys::exists(target, ec)) return {};
  if (auto made = makeDirs(fsys::path(target).parent_path()); !made) return made;
  fsys::copy_file(source, target, ec);
  if (ec) return failf("copy {} to {}: {}", source, target, ec.message());
  return {};
}

Status run(const std::vector<std::string>& argv) {
  RealProcessRunner runner;
  const auto outcome = runner.run({.argv = argv, .capture = Capture::Combined});
  if (!outcome.status) return std::unexpected(withOutput(outcome).wrap(joinArgv(argv)));
  return {};
}

Status setUpWorld(const ReviewOptions& options, const ReviewWorld& world) {
  const std::string scratch = kReviewScratch;
  // Nothing mounted from here on propagates back to the host.
  if (auto s = mountOrFail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE); !s) return s;
  if (auto s = mountOrFail("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC); !s) return s;
  if (auto s = mountOrFail("pb-review-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
      !s) {
    return s;
  }
  for (const auto& dir : {world.dataDir + "/rootfs", std::string("/run/netns")}) {
    if (auto s = makeDirs(dir); !s) return s;
  }
  // What the router needs of the host's files is taken before /tmp is
  // replaced: any of them may live there.
  if (auto s =
          mountOrFail(options.rootfs.c_str(), world.dataDir + "/rootfs", nullptr, MS_BIND | MS_REC);
      !s) {
    return s;
  }
  if (auto s = copyTree(options.keysDir, world.dataDir + "/keys"); !s) return s;
  const std::string version = fsys::path(options.rootfs).parent_path() / "rootfs.version";
  if (std::error_code ec; fsys::exists(version, ec)) {
    if (auto s = copyTree(version, world.dataDir + "/.pb_rootfs_v1"); !s) return s;
  }
  for (const std::string tree : {"etc", "usr", "var"}) {
    const std::string upper = scratch + "/" + tree + "/upper";
    const std::string work = scratch + "/" + tree + "/work";
    if (auto s = makeDirs(upper); !s) return s;
    if (auto s = makeDirs(work); !s) return s;
    const std::string source = "pb-review-" + tree;
    if (auto s = mountOrFail(source.c_str(), "/" + tree, "overlay", 0,
                             fmt::format("lowerdir=/{},upperdir={},workdir={}", tree, upper, work));
        !s) {
      return s;
    }
  }
  if (auto s = mountOrFail("pb-review-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
      !s) {
    return s;
  }
  if (auto s = loopbackUp(); !s) return s;
  if (auto s = provideFile(options.firmwareDir + "/release", "/etc/release"); !s) return s;
  return provideFile(options.firmwareDir + "/check_addrpool.lua",
                     "/usr/corvane/script/utils/check_addrpool.lua");
}

}  // namespace

Result<ReviewWorld> buildReviewWorld(const ReviewOptions& options) {
  const ReviewWorld world{.dataDir = std::string(kReviewScratch) + "/data"};
  if (auto s = setUpWorld(options, world); !s)
    return std::unexpected(s.error().wrap("review world"));
  return world;
}

Status configureUplink(const Uplink& uplink) {
  if (!uplink.address.empty()) {
    if (auto s = run({"ip", "addr", "add", uplink.address, "dev", uplink.interface}); !s) return s;
  }
  if (auto s = run({"ip", "link", "set", uplink.interface, "up"}); !s) return s;
  if (!uplink.gateway.empty()) {
    if (auto s = run({"ip", "route", "add", "default", "via", uplink.gateway}); !s) return s;
  }
  // The apps' traffic is forwarded from their bridge to the uplink; the
  // setting belongs to the review's network namespace alone.
  return fs::writeFileNoFollow("/proc/sys/net/ipv4/ip_forward", "1\n", 0644);
}

}  // namespace pb::cli
