// SPDX-License-Identifier: Apache-2.0
#include "cli/review_world.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/world_mounts.hpp"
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
Status provideFile(const std::string& content, const std::string& target) {
  std::error_code ec;
  if (fsys::exists(target, ec)) return {};
  if (auto made = fs::makeDirs(fsys::path(target).parent_path()); !made) return made;
  return fs::writeFileNoFollow(target, content, 0644);
}

// The scratch tmpfs hides the host's /run in this namespace only; in it:
// the new root, the overlays' layers, and what becomes the world's /run.
constexpr const char* kScratch = "/run";
constexpr const char* kNewRoot = "/run/root";
constexpr const char* kWorldRun = "/run/world-run";

class WorldBuilder {
 public:
  explicit WorldBuilder(const ReviewOptions& options) : options_(options) {}

  Status build() {
    // Nothing mounted from here on propagates back to the host.
    if (auto s = mountOrFail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE); !s) return s;
    // Read while the host's paths are still in view.
    auto mountinfo = fs::readFile("/proc/self/mountinfo");
    if (!mountinfo) return std::unexpected(mountinfo.error());
    auto release = fs::readFile(options_.firmwareDir + "/release");
    auto addressPool = fs::readFile(options_.firmwareDir + "/check_addrpool.lua");
    if (!release || !addressPool) {
      return std::unexpected((release ? addressPool.error() : release.error()).wrap("firmware"));
    }
    if (auto s = mountOrFail("pb-review", kScratch, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
        !s) {
      return s;
    }
    const std::string root = kNewRoot;
    if (auto s = fs::makeDirs(root); !s) return s;
    if (auto s = overlay("/", root); !s) return s;
    if (auto s =
            mountOrFail("pb-review-tmp", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
        !s) {
      return s;
    }
    for (const auto& planned : planWorldMounts(*mountinfo)) bringIn(planned, root + planned.path);
    if (auto s = mountOrFail("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
        !s) {
      return s;
    }
    for (const char* tree : {"/sys", "/dev"}) {
      if (auto s = mountOrFail(tree, root + tree, nullptr, MS_BIND | MS_REC); !s) return s;
    }
    if (auto s = mountOrFail("pb-review-shm", root + "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV);
        !s) {
      return s;
    }
    if (auto s = prepareRun(); !s) return s;
    if (auto s = mountOrFail(kWorldRun, root + "/run", nullptr, MS_BIND | MS_REC); !s) return s;
    if (auto s = enterRoot(root); !s) return s;
    if (auto s = loopbackUp(); !s) return s;
    if (auto s = provideFile(*release, "/etc/release"); !s) return s;
    return provideFile(*addressPool, "/usr/corvane/script/utils/check_addrpool.lua");
  }

 private:
  Status overlay(const std::string& lower, const std::string& target) {
    const std::string layer = fmt::format("{}/layers/{}", kScratch, layers_++);
    if (auto s = fs::makeDirs(layer + "/upper"); !s) return s;
    if (auto s = fs::makeDirs(layer + "/work"); !s) return s;
    return mountOrFail(
        "pb-review-overlay", target, "overlay", 0,
        fmt::format("lowerdir={},upperdir={}/upper,workdir={}/work", lower, layer, layer));
  }

  // A host mount as the world sees it. One that cannot be brought in leaves
  // its place showing what lies below: a throwaway overlay or a read-only
  // view, so the host is safe either way.
  void bringIn(const PlannedMount& planned, const std::string& target) {
    struct stat st {};
    if (::stat(planned.path.c_str(), &st) != 0) return;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      if (!fsys::is_directory(target, ec) && !fs::makeDirs(target)) return;
      if (planned.view == MountView::Overlay) {
        bestEffort(overlay(planned.path, target));
        return;
      }
    } else if (planned.view == MountView::Overlay) {
      // A file mounted into a written tree: a throwaway copy in its place.
      fsys::copy_file(planned.path, target, fsys::copy_options::overwrite_existing, ec);
      return;
    } else if (!fsys::exists(target, ec)) {
      return;
    }
    if (mountOrFail(planned.path.c_str(), target, nullptr, MS_BIND)) {
      bestEffort(mountOrFail(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY));
    }
  }

  // The world's /run: the namespaces' names and the router's data directory,
  // its keys copied and the base root file system bound in.
  Status prepareRun() {
    const std::string data = std::string(kWorldRun) + "/pb-review/data";
    for (const auto& dir : {std::string(kWorldRun) + "/netns", data + "/rootfs"}) {
      if (auto s = fs::makeDirs(dir); !s) return s;
    }
    if (auto s = mountOrFail(options_.rootfs.c_str(), data + "/rootfs", nullptr, MS_BIND | MS_REC);
        !s) {
      return s;
    }
    if (auto s = copyTree(options_.keysDir, data + "/keys"); !s) return s;
    const std::string version = fsys::path(options_.rootfs).parent_path() / "rootfs.version";
    if (std::error_code ec; fsys::exists(version, ec))
      return copyTree(version, data + "/.pb_rootfs_v1");
    return {};
  }

  Status enterRoot(const std::string& root) {
    const std::string oldRoot = root + "/run/old-root";
    if (auto s = fs::makeDirs(oldRoot); !s) return s;
    if (::syscall(SYS_pivot_root, root.c_str(), oldRoot.c_str()) != 0) {
      return std::unexpected(sysError("pivot_root " + root, errno));
    }
    if (::chdir("/") != 0) return std::unexpected(sysError("chdir /", errno));
    if (::umount2("/run/old-root", MNT_DETACH) != 0) {
      return std::unexpected(sysError("detach the host's root", errno));
    }
    ::rmdir("/run/old-root");
    return {};
  }

  const ReviewOptions& options_;
  int layers_ = 0;
};

Status setUpWorld(const ReviewOptions& options) { return WorldBuilder(options).build(); }

}  // namespace

Result<ReviewWorld> buildReviewWorld(const ReviewOptions& options) {
  if (auto s = setUpWorld(options); !s) return std::unexpected(s.error().wrap("review world"));
  const ReviewWorld world{.dataDir = kReviewData};
  return world;
}

Status runCommand(const std::vector<std::string>& argv) {
  RealProcessRunner runner;
  const auto outcome = runner.run({.argv = argv, .capture = Capture::Combined});
  if (!outcome.status) return std::unexpected(withOutput(outcome).wrap(joinArgv(argv)));
  return {};
}

Status configureUplink(const Uplink& uplink) {
  if (!uplink.address.empty()) {
    if (auto s = runCommand({"ip", "addr", "add", uplink.address, "dev", uplink.interface}); !s)
      return s;
  }
  if (auto s = runCommand({"ip", "link", "set", uplink.interface, "up"}); !s) return s;
  if (!uplink.gateway.empty()) {
    if (auto s = runCommand({"ip", "route", "add", "default", "via", uplink.gateway}); !s) return s;
  }
  // The apps' traffic is forwarded from their bridge to the uplink; the
  // setting belongs to the review's network namespace alone.
  return fs::writeFileNoFollow("/proc/sys/net/ipv4/ip_forward", "1\n", 0644);
}

}  // namespace pb::cli
