// SPDX-License-Identifier: Apache-2.0
#include "router/terminal/leftover_servers.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "common/fs.hpp"
#include "router/apps/app_layout.hpp"
#include "router/terminal/terminal_table.hpp"

namespace pb {

namespace {

// The word after OPTION, wherever it is: no other program on the command
// line takes the options looked for here.
std::optional<std::string> valueAfter(const std::vector<std::string>& argv,
                                      std::string_view option) {
  // An option that is the last word has no value and counts as absent; the first match wins.
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == option) return argv[i + 1];
  }
  return std::nullopt;
}

// Works on the text alone: the path need not exist and symbolic links are not resolved.
std::string normal(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

// Each word ends in a NUL, so "a\0b\0" gives two words and no empty third. Kernel threads and
// zombies have an empty command line, which gives nullopt, as does a process that is gone.
std::optional<std::vector<std::string>> commandLine(const std::string& procRoot, pid_t pid) {
  const auto text = fs::readFile(procRoot + "/" + std::to_string(pid) + "/cmdline");
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text->size()) {
    const size_t end = text->find('\0', start);
    words.push_back(
        text->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return words;
}

bool ownedByUs(const std::string& procRoot, pid_t pid) {
  struct stat st {};
  return ::stat((procRoot + "/" + std::to_string(pid)).c_str(), &st) == 0 &&
         st.st_uid == ::geteuid();
}

// The pids are only a snapshot: a process may end and its number be reused before the caller acts,
// so the caller has to check again. An unreadable PROCROOT gives an empty list.
std::vector<pid_t> candidates(const std::string& appsDir, const std::string& procRoot) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return found;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(name)));
    if (pid == ::getpid() || !ownedByUs(procRoot, pid)) continue;
    const auto argv = commandLine(procRoot, pid);
    if (argv && isTerminalServerOf(*argv, appsDir)) found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

}  // namespace

// Both options must agree: the base path yields the app's ID, and the root must be that app's
// merged directory under APPSDIR. A server of another data directory therefore does not match.
bool isTerminalServerOf(const std::vector<std::string>& argv, const std::string& appsDir) {
  const auto basePath = valueAfter(argv, "--base-path");
  if (!basePath || !basePath->starts_with(kTerminalPathPrefix)) return false;
  const std::string appID = basePath->substr(kTerminalPathPrefix.size());
  if (!isSingleDirectoryName(appID)) return false;
  const auto root = valueAfter(argv, "--rootfs");
  return root && normal(*root) == normal(AppLayout(appsDir, appID).merged());
}

// Every server gets its SIGTERM before the first wait, so they shut down side by side. The
// returned pids are those that took the SIGTERM, including any that later needed SIGKILL.
std::vector<pid_t> endLeftoverTerminalServers(SystemCalls& sys, const std::string& appsDir,
                                              const std::string& procRoot,
                                              std::chrono::milliseconds grace) {
  std::vector<pid_t> ended;
  std::vector<UniqueFd> held;
  for (const pid_t pid : candidates(appsDir, procRoot)) {
    auto handle = sys.holdProcess(pid);
    if (!handle) continue;  // gone already
    // The handle pins the process: if the pid still shows a terminal
    // server now, the handle is that server.
    const auto argv = commandLine(procRoot, pid);
    if (!argv || !isTerminalServerOf(*argv, appsDir)) continue;
    if (!sys.signalHeld(handle->get(), SIGTERM)) continue;
    ended.push_back(pid);
    held.push_back(std::move(*handle));
  }
  // One deadline for all: with a grace of 2 s, a first server that takes 1.5 s leaves 0.5 s for
  // the rest.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& handle : held) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the time left is negative, so it is raised to zero; a server that still
    // has not ended is killed and given up to one more second.
    if (sys.awaitHeldEnd(handle.get(), std::max(left, std::chrono::milliseconds(0)))) continue;
    (void)sys.signalHeld(handle.get(), SIGKILL);
    (void)sys.awaitHeldEnd(handle.get(), std::chrono::seconds(1));
  }
  return ended;
}

}  // namespace pb
