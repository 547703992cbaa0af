// SPDX-License-Identifier: Apache-2.0
#include "router/terminal/terminal_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"
#include "common/fs_beneath.hpp"
#include "router/terminal/terminal_profile.hpp"

namespace pb {

namespace {

// Puts the log link, the profile and the launcher in place in that order and stops at the first
// failure, which is returned with the name of its step. Entries are removed and created by name
// relative to an open directory descriptor, so a directory swapped at that path meanwhile does not
// redirect them. What earlier steps created stays after a failure, and a new call replaces it.
std::unexpected<TerminalFilesError> failedStep(std::string step, Error error) {
  return std::unexpected(TerminalFilesError{std::move(step), std::move(error)});
}

// Removes whatever DIR/NAME is (a missing entry is fine) and creates a new
// regular file there with exactly MODE.
Status replaceFile(int dir, const std::string& dirPath, const std::string& name,
                   std::string_view data, mode_t mode) {
  const std::string path = dirPath + "/" + name;
  // This removes a link itself, not what it points to. A directory of that name is not removed, so
  // the step fails.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(sysError("remove " + path, errno));
  }
  // With O_EXCL, an entry the app creates again after the removal makes the open fail instead of
  // receiving the data.
  UniqueFd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(sysError("open " + path, errno));
  // The umask cuts the mode given to openat: under 077, 0755 would become 0700. fchmod is not
  // subject to it.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(sysError("chmod " + path, errno));
  return wrapError(fs::writeAll(fd.get(), data), "write " + path);
}

// The app's view of its own output log, in /data.
constexpr const char* kExposedLogName = "proofbed-app.log";

// Makes a hard link, so the app's name and the router's lead to the same file and later output
// shows in both. Log and data directory must therefore be on one filesystem.
Status linkLog(const AppLayout& layout) {
  const std::string log = layout.outputLog();
  const std::string dataDir = layout.data();
  const std::string target = dataDir + "/" + kExposedLogName;
  const auto linkError = [&](int err) {
    return std::unexpected(sysError("link " + log + " " + target, err));
  };
  UniqueFd data(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!data) return linkError(errno);
  if (::unlinkat(data.get(), kExposedLogName, 0) != 0 && errno != ENOENT) return linkError(errno);
  if (::linkat(AT_FDCWD, log.c_str(), data.get(), kExposedLogName, 0) != 0) return linkError(errno);
  return {};
}

}  // namespace

std::expected<void, TerminalFilesError> prepareTerminalFiles(const AppLayout& layout,
                                                             const std::string& profile) {
  const std::string log = layout.outputLog();
  const std::string merged = layout.merged();
  // linkat needs an existing source, so the log is opened before linkLog runs; the descriptor is
  // not needed further.
  if (auto created = fs::openAppendNoFollow(log, 0644); !created) {
    return failedStep("expose application log", created.error());
  }
  if (auto linked = linkLog(layout); !linked)
    return failedStep("expose application log", linked.error());

  // Serves the error texts only; both files are created through the tmp descriptor.
  const std::string tmpPath = merged + "/tmp";
  if (auto made = fs::makeDirs(merged); !made)
    return failedStep("prepare terminal profile", made.error());
  auto tmp = fs::ensureDirBeneath(merged, "tmp", {.createMode = 0777});
  if (!tmp) return failedStep("prepare terminal profile", tmp.error());
  if (auto s = replaceFile(tmp->get(), tmpPath, ".proofbed-profile", profile, 0644); !s) {
    return failedStep("prepare terminal profile", s.error());
  }
  // Executable, unlike the profile, which a shell only reads.
  if (auto s = replaceFile(tmp->get(), tmpPath, "pb-terminal", kTerminalLauncher, 0755); !s) {
    return failedStep("prepare terminal launcher", s.error());
  }
  return {};
}

}  // namespace pb
