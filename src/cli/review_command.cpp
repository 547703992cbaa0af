// SPDX-License-Identifier: Apache-2.0
#include "cli/review_command.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cli/review_options.hpp"
#include "cli/review_session.hpp"
#include "cli/review_world.hpp"
#include "common/fs.hpp"
#include "common/process_runner.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace pb::cli {

namespace {

// Runs one package review in fresh process, mount and network namespaces and reports its result.
// runReviewCommand checks the options, opens the output directory and package, and clones
// reviewInit, which waits on a pipe until the host side has moved any uplink. reviewInit then
// builds the world and forks the session, whose verdict goes to files in the output directory
// while its exit status travels back through both waits. The host side finally makes sure that a
// verdict exists and prints a summary from it. Stop signals follow the same chain downwards,
// through gForwardTo in each process.
constexpr int kCouldNotRun = 2;

constexpr const char* kReviewUsage =
    "usage: proofbed review PACKAGE.vpk [-o DIR] [--level 0|1|2] [--seconds N (60)]\n"
    "         [--get PATH]... [--terminal-script FILE] [--rootfs DIR] [--keys DIR]\n"
    "         [--router PROGRAM] [--firmware DIR]\n"
    "         [--uplink IFACE [--uplink-address ADDR/PREFIX] [--uplink-gateway ADDR]]\n"
    "exit status: 0 nothing flagged, 1 something flagged, 2 the review could not run\n"
    "see proofbed(1)\n";

// The process a signal handler passes a stop request to, and how many
// requests came: on the host side, a second one ends the review at once.
volatile pid_t gForwardTo = -1;
volatile std::sig_atomic_t gRequests = 0;

// The first request is passed on as it came, so the review can wind down. The second becomes
// SIGKILL, and since the target is the first process of its PID namespace, the kernel ends
// everything in there with it.
void forwardStop(int signal) {
  gRequests = gRequests + 1;
  if (gForwardTo > 0) ::kill(gForwardTo, gRequests > 1 ? SIGKILL : signal);
}

// Used by the namespace's first process, which the kernel shields from signals it has no handler
// for; without this one a SIGTERM from the host side would be dropped.
void passStop(int signal) {
  if (gForwardTo > 0) ::kill(gForwardTo, signal);
}

// Only records the signal, so the session process is not ended by it and can still write a
// verdict.
void markCutShort(int signal) { gReviewCutShort = signal; }

// SA_RESTART is not set, so a signal makes a blocked waitpid fail with EINTR, and both wait loops
// have to carry on after that.
void onStopSignals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM}) ::sigaction(signal, &action, nullptr);
}

// A verdict that says the review could not run, for each way it can fail
// before or after the session itself.
void writeErrorVerdict(int outputDir, const ReviewOptions& options, const std::string& message) {
  Verdict verdict;
  verdict.package = std::filesystem::path(options.package).filename();
  verdict.level = options.level;
  verdict.seconds = options.seconds;
  verdict.errors.push_back(message);
  bestEffort(writeVerdictFiles(outputDir, verdict));
}

// A process killed by a signal has no exit code of its own and counts as a review that could not
// run.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : kCouldNotRun; }

// The first process of the review's namespaces: builds the world, runs the
// session in a child and reaps every orphan until that child ends. When it
// returns, the kernel ends whatever still runs in the namespaces.
int reviewInit(const ReviewOptions& options, int outputDir, int packageFd, int ready) {
  // The host side may end at any moment; so does everything here then.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Out of the terminal's foreground group: an interrupt typed there
  // reaches the review once, through the host side, never the router.
  ::setpgid(0, 0);
  char go = 0;
  // Blocks until the host side has written its byte. End of file means that the host side has
  // gone, and '0' that the uplink could not be moved; in that case the host side has written the
  // verdict.
  if (::read(ready, &go, 1) != 1 || go != '1') return kCouldNotRun;
  ::close(ready);
  auto world = buildReviewWorld(options);
  if (!world) {
    writeErrorVerdict(outputDir, options, world.error().message());
    return kCouldNotRun;
  }
  if (options.uplink) {
    if (auto up = configureUplink(*options.uplink); !up) {
      writeErrorVerdict(outputDir, options, "uplink: " + up.error().message());
      return kCouldNotRun;
    }
  }
  onStopSignals(passStop);
  const pid_t session = ::fork();
  if (session < 0) return kCouldNotRun;
  if (session == 0) {
    onStopSignals(markCutShort);
    // The package is named by its descriptor, for example /proc/self/fd/4, which works in the
    // child because fork copies open descriptors.
    const SessionInputs inputs{options, *world, outputDir,
                               fmt::format("/proc/self/fd/{}", packageFd)};
    const Verdict verdict = runReviewSession(inputs);
    // The verdict is written before the process ends, since the host side looks for the file
    // afterwards. _exit skips the exit handlers and stream flushing that belong to the host
    // process this one was copied from.
    if (auto written = writeVerdictFiles(outputDir, verdict); !written) _exit(kCouldNotRun);
    _exit(verdict.exitStatus());
  }
  gForwardTo = session;
  // Orphans in the namespace become children of this process, so it waits for any child and
  // ignores all but the session. An interrupted wait goes round again; ECHILD means that nothing
  // is left to wait for.
  while (true) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid == session) return exitCodeOf(status);
    if (pid < 0 && errno == ECHILD) return kCouldNotRun;
  }
}

// Must run on the host side, where the interface is still visible and pid, as the host numbers it,
// names the new network namespace.
Status moveUplinkInto(const Uplink& uplink, pid_t pid) {
  RealProcessRunner runner;
  const std::vector<std::string> argv = {
      "ip", "link", "set", "dev", uplink.interface, "netns", std::to_string(pid)};
  const auto outcome = runner.run({.argv = argv, .capture = Capture::Combined});
  if (!outcome.status) return std::unexpected(withOutput(outcome).wrap(joinArgv(argv)));
  return {};
}

void printSummary(Console& console, const std::string& outputDir, int code) {
  const auto text = fs::readFile(outputDir + "/verdict.json");
  // Parsing with exceptions off turns malformed text into a value that is not an object, so a
  // missing or broken verdict is summed up as "error".
  const auto doc = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  console.out << fmt::format("review: {} (exit {}), bundle in {}\n",
                             doc.is_object() ? doc.value("outcome", "error") : "error", code,
                             outputDir);
  if (!doc.is_object()) return;
  for (const auto& flag : doc.value("flags", nlohmann::json::array())) {
    console.out << "  flagged " << flag.value("kind", "") << ": " << flag.value("text", "") << "\n";
  }
  for (const auto& error : doc.value("errors", nlohmann::json::array())) {
    console.out << "  error: " << error.get<std::string>() << "\n";
  }
  if (const auto cut = doc.value("cut_short", nlohmann::json()); cut.is_string()) {
    console.out << "  cut short: " << cut.get<std::string>() << "\n";
  }
}

}  // namespace

int runReviewCommand(const std::vector<std::string>& words, Console& console) {
  // Looked for before parsing, so help works without root and beside words that would be usage
  // errors.
  if (std::find(words.begin(), words.end(), "--help") != words.end() ||
      std::find(words.begin(), words.end(), "-h") != words.end()) {
    console.out << kReviewUsage;
    return 0;
  }
  auto options = parseReviewOptions(words, ownProgramDir());
  if (!options) {
    console.err << "proofbed review: " << options.error().message << "\n";
    return kCouldNotRun;
  }
  if (::geteuid() != 0) {
    console.err << "proofbed review: needs root (it makes namespaces and mounts of its own)\n";
    return kCouldNotRun;
  }
  if (auto made = fs::makeDirs(options->outputDir); !made) {
    console.err << "proofbed review: " << made.error().message() << "\n";
    return kCouldNotRun;
  }
  // Both stay open across the world's mounts, which may hide their paths.
  UniqueFd outputDir(::open(options->outputDir.c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd package(::open(options->package.c_str(), O_RDONLY));
  if (!outputDir || !package) {
    console.err << "proofbed review: " << sysError("open", errno).message() << "\n";
    return kCouldNotRun;
  }
  ::unlinkat(outputDir.get(), "verdict.json", 0);
  // Holds the new process back until the uplink has been moved. Close-on-exec keeps the write end
  // out of the ip program, where a stray copy could delay the reader's end of file.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return kCouldNotRun;
  ::fcntl(ready[0], F_SETFD, 0);

  // With a null stack the raw call behaves like fork: the child goes on from here with a copy of
  // the memory, as PID 1 of its namespace. SIGCHLD lets waitpid collect it as usual.
  const pid_t init =
      static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET | SIGCHLD,
                                   nullptr, nullptr, nullptr, nullptr));
  if (init < 0) {
    console.err << "proofbed review: " << sysError("new namespaces", errno).message() << "\n";
    return kCouldNotRun;
  }
  if (init == 0) {
    ::close(ready[1]);
    _exit(reviewInit(*options, outputDir.get(), package.get(), ready[0]));
  }
  ::close(ready[0]);
  // Set before the handlers go in, so forwardStop has a target from the first signal on.
  gForwardTo = init;
  onStopSignals(forwardStop);
  char go = '1';
  if (options->uplink) {
    if (auto moved = moveUplinkInto(*options->uplink, init); !moved) {
      writeErrorVerdict(outputDir.get(), *options, "uplink: " + moved.error().message());
      go = '0';
    }
  }
  bestEffort(::write(ready[1], &go, 1));
  ::close(ready[1]);

  int status = 0;
  while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  int code = exitCodeOf(status);
  // An old verdict.json was removed before the start, so one found now comes from this run.
  // Without it, for instance after a second interrupt, an error verdict is written and the code
  // becomes 2 whatever the status said.
  if (::faccessat(outputDir.get(), "verdict.json", F_OK, 0) != 0) {
    writeErrorVerdict(outputDir.get(), *options,
                      "the review ended without a verdict: " + waitStatusText(status));
    code = kCouldNotRun;
  }
  printSummary(console, options->outputDir, code);
  return code;
}

}  // namespace pb::cli
