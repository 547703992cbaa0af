// SPDX-License-Identifier: Apache-2.0
#include "shim/real_program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/unique_fd.hpp"

extern char** environ;

namespace pb::shim {

bool realProgramExists(const std::string& path) {
  struct stat st {};
  // One execute bit for anyone is enough, so the spawn can still fail for this user;
  // runRealProgram then reports status 1.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

namespace {

// posix_spawn's file actions, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  SpawnSetup() { posix_spawn_file_actions_init(&actions); }
  ~SpawnSetup() { posix_spawn_file_actions_destroy(&actions); }
  // A copy would destroy the same actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

RealOutcome runRealProgram(const std::string& path, std::span<const std::string> args) {
  RealOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.status = 1;
    return outcome;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  // One pipe behind both streams keeps the child's own interleaving of
  // output and errors.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);
  pid_t pid = 0;
  // The path is used as given, without a search of PATH.
  if (posix_spawn(&pid, path.c_str(), &setup.actions, nullptr, argv.data(), environ) != 0) {
    outcome.status = 1;
    return outcome;
  }
  // The parent's own write end must be closed first, or the read loop would never see end of file.
  writeEnd.reset();

  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(chunk, static_cast<size_t>(n));
  }
  readEnd.reset();

  int wstatus = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &wstatus, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    outcome.status = 1;
  } else if (WIFEXITED(wstatus)) {
    outcome.status = WEXITSTATUS(wstatus);
  } else {
    outcome.status = -1;
  }
  return outcome;
}

}  // namespace pb::shim
