// SPDX-License-Identifier: Apache-2.0
#include "common/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.hpp"

// Starts external programs and turns their end into text and status. RealProcessRunner::run
// prepares a pipe and an input file, starts the child through spawnWith, reads the output to its
// end and only then reaps the child. spawnProcess uses the same start path but leaves the waiting
// to its caller, who can use waitForExit. lookPath finds the program before the spawn, so a
// missing one is reported without creating a process.
extern char** environ;

namespace pb {

// Only for a failed outcome: it reads status.error(), which a successful status does not have.
Error withOutput(const Outcome& outcome) {
  return Error(fmt::format("{}: {}", outcome.status.error().message(), outcome.output));
}

// Arguments are not quoted: {"a b", "c"} and {"a", "b", "c"} give the same line, so the text
// cannot be split back into arguments.
std::string joinArgv(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

std::optional<std::string> lookPath(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  // A name with a slash is taken as a path and PATH is not searched.
  if (name.find('/') != std::string::npos) {
    return executable(name) ? std::optional(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH element means the current directory: "/bin::/usr/bin" tries /bin, then ".",
    // then /usr/bin. An unset PATH is one empty element, so only "." is tried.
    if (dir.empty()) dir = ".";
    const std::string candidate = fmt::format("{}/{}", dir, name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return fmt::format("signal: {}", name);
  }
  return fmt::format("wait status {}", status);
}

namespace {

// The pointers borrow from `items`, which must stay alive and unchanged while they are in use. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

// A negative stdinFd gives the child /dev/null, while a negative stdoutFd or stderrFd leaves that
// stream as inherited. The file actions run in the child in the order they are added, so the
// streams must be duplicated before everything from descriptor 3 up is closed.
Result<pid_t> spawnWith(const Command& command, int stdinFd, int stdoutFd, int stderrFd) {
  if (command.argv.empty()) return fail("exec: no command");
  const auto program = lookPath(command.argv[0]);
  if (!program) {
    const bool bare = command.argv[0].find('/') == std::string::npos;
    if (bare) return failf("exec: \"{}\": executable file not found in $PATH", command.argv[0]);
    return failf("fork/exec {}: no such file or directory", command.argv[0]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.dir.c_str());
  // A child gets its three standard streams and nothing else of ours: a
  // listening socket, a client connection or a log file left open would
  // outlive us in whatever the child leaves running.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Nor a signal mask: a thread that holds a signal back for itself (the
  // event loops hold SIGPIPE) must not hand that on to what it starts.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without this flag posix_spawn ignores the mask set above and the child inherits the calling
  // thread's.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  auto argv = cStrings(command.argv);
  std::vector<char*> envp;
  if (command.env) envp = cStrings(*command.env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv.data(),
                               command.env ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so `rc` is what gets reported.
  if (rc != 0) return std::unexpected(sysError("fork/exec " + *program, rc));
  return pid;
}

// The input is written whole before the program starts, into a file in
// memory: the program reads it at its own pace while we read its output,
// with no pipe that both sides could block on.
Result<UniqueFd> inputFile(const std::string& input) {
  // No descriptor here means that spawnWith opens /dev/null for the child.
  if (input.empty()) return UniqueFd();
  UniqueFd fd(::memfd_create("pb-input", MFD_CLOEXEC));
  if (!fd) return std::unexpected(sysError("memfd_create", errno));
  size_t done = 0;
  // A write may take only part of the data, so the loop goes on from `done` until everything is
  // stored.
  while (done < input.size()) {
    const ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sysError("write input", errno));
    done += static_cast<size_t>(n);
  }
  // The child's duplicated descriptor shares this file offset; without the rewind it would start
  // at the end and read nothing.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(sysError("lseek input", errno));
  return fd;
}

}  // namespace

Result<pid_t> spawnProcess(const Command& command, int outputFd) {
  return spawnWith(command, -1, outputFd, outputFd);
}

// Repeats the wait when a signal interrupts it. This reaps the child, after which its pid may be
// given to another process, so call it once per child and take any processHandle before it.
int waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

UniqueFd processHandle(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

Outcome RealProcessRunner::run(const Command& command) {
  int pipeFds[2] = {-1, -1};
  if (command.capture != Capture::None && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return {"", std::unexpected(sysError("pipe", errno))};
  }
  // The two owners close the pipe on every early return below.
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  // What is not captured goes to /dev/null.
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // Stdout sends only standard output into the pipe and drops standard error; Combined sends both
  // there, in the order they were written.
  const int out = command.capture == Capture::None ? devNull.get() : writeEnd.get();
  const int err = command.capture == Capture::Combined ? writeEnd.get() : devNull.get();
  auto input = inputFile(command.input);
  if (!input) return {"", std::unexpected(input.error())};
  auto pid = spawnWith(command, input->get(), out, err);
  // Our copy of the write end must be closed before the loop below: while it is open, read never
  // reports the end of the output.
  writeEnd.reset();
  if (!pid) return {"", std::unexpected(pid.error())};

  std::string output;
  if (readEnd) {
    char buffer[8192];
    while (true) {
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  // Waiting comes after reading, because a child that fills the pipe blocks until someone empties
  // it and would never exit.
  const int status = waitForExit(*pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {std::move(output), {}};
  // The output is kept on failure too, so that withOutput can add it to the error.
  return {std::move(output), fail(waitStatusText(status))};
}

}  // namespace pb
