// SPDX-License-Identifier: Apache-2.0
#include "term/pty_process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace pb::term {

namespace {

enum class Step : int { Session, ControllingTerminal, Streams, Exec };

struct ChildReport {
  Step step;
  int err;
};

struct ChildArgs {
  const char* program;
  char* const* argv;
  char* const* envp;
  int slave;
  int reportFd;
};

// The result borrows from texts, which must outlive it unchanged; the closing null is how execve
// finds the end.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs in the child between fork and exec: system calls only, no
// allocation, no locks. A failed step is reported through the pipe.
[[noreturn]] void runChild(const ChildArgs& a) {
  // Moved on before each stage, so the report names the one that failed.
  Step step = Step::Session;
  // Only a session leader can take a controlling terminal, so this comes first. It also makes the
  // pid the group id that signalGroup relies on.
  if (::setsid() >= 0) {
    step = Step::ControllingTerminal;
    if (::ioctl(a.slave, TIOCSCTTY, 0) == 0) {
      step = Step::Streams;
      if (::dup2(a.slave, 0) >= 0 && ::dup2(a.slave, 1) >= 0 && ::dup2(a.slave, 2) >= 0) {
        // The event loop's sockets and other terminals' descriptors stay here.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // An ignored signal and the blocked mask both survive exec, so they are reset here for the
        // command.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        step = Step::Exec;
        ::execve(a.program, a.argv, a.envp);
      }
    }
  }
  // Reached only after a failure, as a successful execve does not return; errno is saved before
  // write can change it.
  const ChildReport report{step, errno};
  [[maybe_unused]] const ssize_t n = ::write(a.reportFd, &report, sizeof report);
  ::_exit(127);
}

std::string describe(const ChildReport& report, const SpawnPlan& plan) {
  switch (report.step) {
    case Step::Session:
      return sysError("setsid", report.err).message();
    case Step::ControllingTerminal:
      return sysError("set controlling terminal", report.err).message();
    case Step::Streams:
      return sysError("attach terminal", report.err).message();
    case Step::Exec:
      return sysError("exec " + plan.program, report.err).message();
  }
  return "start command";
}

}  // namespace

Result<PtyChild> spawnOnPty(const SpawnPlan& plan) {
  std::vector<char*> argv = pointers(plan.argv);
  std::vector<char*> envp = pointers(plan.env);

  winsize ws{};
  ws.ws_col = plan.size.columns;
  ws.ws_row = plan.size.rows;
  int masterFd = -1, slaveFd = -1;
  if (::openpty(&masterFd, &slaveFd, nullptr, nullptr, &ws) != 0) {
    return std::unexpected(sysError("open pty", errno));
  }
  UniqueFd master(masterFd), slave(slaveFd);
  if (::fcntl(masterFd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(sysError("set pty flags", errno));
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
  UniqueFd reportRead(pipeFds[0]), reportWrite(pipeFds[1]);

  const ChildArgs args{plan.program.c_str(), argv.data(), envp.data(), slaveFd, pipeFds[1]};
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(sysError("fork", errno));
  if (pid == 0) runChild(args);

  // Both must go: with the write end open here the read below would never see end of file, and
  // with the slave open the master would not report that the command's side has closed.
  slave.reset();
  reportWrite.reset();
  ChildReport report{};
  ssize_t n;
  while ((n = ::read(reportRead.get(), &report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (n == 0) return PtyChild{std::move(master), pid};  // the pipe closed on exec
  // The caller gets no pid on failure, so the child is reaped here or it would stay a zombie.
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof report)) {
    return std::unexpected(sysError("read child report", n < 0 ? errno : EIO));
  }
  return std::unexpected(Error(describe(report, plan)));
}

Status setWindowSize(int master, WindowSize size) {
  winsize ws{};
  ws.ws_col = size.columns;
  ws.ws_row = size.rows;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return std::unexpected(sysError("resize pty", errno));
  return {};
}

void signalGroup(pid_t pid, int sig) {
  // A pid of 0 would signal this process's own group, and the default -1 would turn into process
  // 1.
  if (pid > 0) ::kill(-pid, sig);
}

}  // namespace pb::term
