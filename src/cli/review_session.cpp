// SPDX-License-Identifier: Apache-2.0
#include "cli/review_session.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "cli/api.hpp"
#include "cli/http_client.hpp"
#include "cli/terminal_script.hpp"
#include "common/fs.hpp"
#include "common/process_runner.hpp"
#include "common/time_text.hpp"
#include "common/unique_fd.hpp"

namespace pb::cli {

// Drives one review from start to end: run() starts a router process on the loopback, installs the
// package through its HTTP API, sets the level, starts the app, watches it, stops it, collects the
// reports and ends the router. The steps share one Verdict, where findings against the package
// become flags and trouble with the review itself becomes errors. A step is skipped when one it
// needs has failed, yet what was gathered is still returned. The variable below holds the number
// of the signal that cut the review short, or 0, and is polled while waiting and watching.
volatile std::sig_atomic_t gReviewCutShort = 0;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The private router owns its namespaces, so the usual ports are free.
constexpr int kPanelPort = 7600;
// The app whose host_num is kFirstHostNumber answers on this port; fetchPages counts upward from
// the pair.
constexpr int kFirstAppPort = 7602;
constexpr int kFirstHostNumber = 11;
constexpr auto kRouterStartLimit = 30s;
constexpr auto kRouterStopLimit = 10s;
// Pause between page retries and between looks at the app's state; the router's start and stop are
// polled faster, every 20 ms.
constexpr auto kPoll = 200ms;

// Four 32-bit values of eight hex digits each give 32 characters; the zero padding keeps that
// length fixed even when a value is small.
std::string randomPassword() {
  std::random_device random;
  std::string password;
  for (int i = 0; i < 4; ++i) password += fmt::format("{:08x}", random());
  return password;
}

// Probes by connecting over the loopback. Each call uses a fresh socket, closed on return, so the
// caller can simply repeat it until the router answers.
bool listening(int port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sock && ::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// A child that has ended is reaped here; its wait status, or nullopt while it runs.
std::optional<int> exited(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  return std::nullopt;
}

class Session {
 public:
  // The password is made anew for each session and lives in client_'s connection, from where
  // startRouter hands it to the router, so both sides agree. Only a reference to the inputs is
  // kept: they must outlive the session.
  explicit Session(const SessionInputs& inputs)
      : in_(inputs),
        client_(
            Connection{fmt::format("http://127.0.0.1:{}", kPanelPort), "admin", randomPassword()}) {
    verdict_.package = std::filesystem::path(inputs.options.package).filename();
    verdict_.level = inputs.options.level;
    verdict_.seconds = inputs.options.seconds;
  }

  Verdict run() {
    verdict_.startedAt = timetext::utcSeconds(timetext::now());
    if (timed("router_start", [&] { return startRouter(); })) {
      // The && chain stops at the first step that fails, so an app is never started at a level
      // that could not be set.
      if (timed("install", [&] { return install(); }) && setLevel() &&
          timed("start", [&] { return start(); })) {
        timed("observe", [&] { return observe(); });
      }
      // The app id is set only by an install that succeeded. From then on the app is stopped and
      // its reports are fetched even if setting the level, starting or observing went wrong.
      if (!verdict_.app.empty()) {
        timed("stop", [&] { return stop(); });
        timed("bundle", [&] { return bundle(); });
      }
      timed("router_stop", [&] { return stopRouter(); });
    }
    // A reason already noted, such as the app having stopped, is kept. Otherwise the signal is
    // named by its short form: SIGINT gives "signal INT".
    if (gReviewCutShort && verdict_.cutShort.empty()) {
      verdict_.cutShort = fmt::format("signal {}", sigabbrev_np(gReviewCutShort));
    }
    verdict_.finishedAt = timetext::utcSeconds(timetext::now());
    verdict_.files = listFiles();
    return verdict_;
  }

 private:
  // Records the phase's duration in seconds whether or not the step succeeded, and passes the
  // step's result on so that run() can chain on it.
  template <class Step>
  bool timed(const std::string& phase, Step step) {
    const auto start = Clock::now();
    const bool ok = step();
    verdict_.timings.emplace_back(phase,
                                  std::chrono::duration<double>(Clock::now() - start).count());
    return ok;
  }

  // Always returns false, so a failing step can record its message and give up in one return
  // statement.
  bool error(std::string message) {
    verdict_.errors.push_back(std::move(message));
    return false;
  }

  bool save(const std::string& name, std::string_view bytes) {
    if (auto written = writeOutputFile(in_.outputDir, name, bytes); !written) {
      return error(written.error().message());
    }
    return true;
  }

  bool startRouter() {
    UniqueFd log(
        ::openat(in_.outputDir, "router.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log) return error(sysError("router.log", errno).message());
    // The router gets the very user and password that client_ will send, through its environment;
    // its argument list holds just the program.
    const Connection& c = client_.connection();
    auto pid =
        spawnProcess({.argv = {in_.options.routerProgram},
                      .env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                      fmt::format("PB_PORT={}", kPanelPort),
                                                      "PB_USER=" + c.user, "PB_PASS=" + c.password,
                                                      "PB_DATA_DIR=" + in_.world.dataDir}},
                     log.get());
    if (!pid) return error("start the router: " + pid.error().message());
    router_ = *pid;
    const auto deadline = Clock::now() + kRouterStartLimit;
    while (!listening(kPanelPort)) {
      // Checked between probes so that a router that dies early is reported at once with its wait
      // status, not after the full 30 seconds. The pid has been reaped by then and may be reused,
      // hence the reset to -1.
      if (auto status = exited(router_)) {
        router_ = -1;
        return error(fmt::format("the router ended at its start ({}); see router.log",
                                 waitStatusText(*status)));
      }
      if (Clock::now() > deadline || gReviewCutShort) {
        return error("the router did not start listening; see router.log");
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  bool install() {
    auto result = callApi(client_.postFile("/api/install", "pkg", in_.packagePath,
                                           within(std::chrono::seconds(900)), verdict_.package));
    if (!result) {
      // A refusal is a finding about the package and becomes a flag; any other failure means the
      // review could not do its work and becomes an error. start() draws the same line.
      if (result.error().status != ExitStatus::Refused) return error(result.error().message);
      verdict_.flags.push_back({"install", "install refused: " + result.error().message});
      return false;
    }
    verdict_.app = result->value("AppID", std::string());
    return !verdict_.app.empty() || error("the install answered no app id");
  }

  bool setLevel() {
    // A negative level means none was asked for: the app keeps the mode it was installed with.
    if (in_.options.level < 0) return true;
    const Json body{{"app", verdict_.app}, {"mode", in_.options.level}, {"confirm", true}};
    auto changed = callApi(client_.postJson("/api/runtime-mode", {}, body.dump()));
    return changed || error("set level: " + changed.error().message);
  }

  bool start() {
    auto started = callApi(
        client_.post("/api/start", {{"app", verdict_.app}}, within(std::chrono::seconds(300))));
    if (started) return true;
    if (started.error().status != ExitStatus::Refused) return error(started.error().message);
    verdict_.flags.push_back({"start", "start failed: " + started.error().message});
    return false;
  }

  // Fetches the whole app list anew on each call, so callers see the current state; an app missing
  // from it is reported as a refusal.
  Outcome<Json> appRecord() {
    auto apps = callApi(client_.get("/api/apps"));
    if (!apps) return apps;
    if (!apps->contains(verdict_.app)) return refused("the app is no longer installed");
    return (*apps)[verdict_.app];
  }

  // False once the review must end: cut short, the app stopped, the router gone.
  bool stillWatching() {
    if (gReviewCutShort) return false;
    // exited() has reaped the router if it returns a value, even for wait status 0, as the
    // optional itself is tested. Clearing router_ keeps stopRouter from signalling a pid that is
    // no longer ours.
    if (router_ < 0 || exited(router_)) {
      router_ = -1;
      error("the router ended during the review; see router.log");
      return false;
    }
    auto app = appRecord();
    if (!app) return error("read the app's state: " + app.error().message);
    const std::string state = app->value("state", std::string());
    if (state == "running") return true;
    verdict_.flags.push_back(
        {"stopped", "the app stopped during the review (state " + state + ")"});
    verdict_.cutShort = "the app stopped";
    return false;
  }

  void fetchPages(Clock::time_point deadline) {
    auto app = appRecord();
    if (!app) return;
    // The port moves in step with host_num: 11 gives 7602 and 14 gives 7605. A record without the
    // number falls back to 7602.
    const int port = kFirstAppPort + app->value("host_num", kFirstHostNumber) - kFirstHostNumber;
    std::string log;
    for (const auto& path : in_.options.gets) {
      // The app may still be starting its server: a refused connection is retried.
      while (true) {
        auto reply = client_.getOnPort(port, path, within(std::chrono::seconds(10)));
        // The app proxy answers 502 while nothing listens in the sandbox yet.
        const bool notYet = !reply || reply->status == 502;
        if (!notYet) {
          log += fmt::format("GET {} -> {} ({} bytes)\n", path, reply->status, reply->body.size());
          break;
        }
        // Tested after the request, so each path is tried at least once even past the deadline. On
        // giving up, the last answer is logged as it was, a 502 or the connection error included.
        if (Clock::now() > deadline || !stillWatching()) {
          log += reply ? fmt::format("GET {} -> {} ({} bytes)\n", path, reply->status,
                                     reply->body.size())
                       : fmt::format("GET {} -> {}\n", path, reply.error().message);
          break;
        }
        std::this_thread::sleep_for(kPoll);
      }
    }
    save("pages.log", log);
  }

  void typeScript(Clock::time_point deadline) {
    auto opened = callApi(client_.post("/api/debug-open", {{"app", verdict_.app}}));
    if (!opened) {
      // Trouble with the terminal goes into the notes, which do not affect the exit status, unlike
      // errors.
      verdict_.notes.push_back("debug terminal: " + opened.error().message);
      return;
    }
    auto run = runTerminalScript(client_.connection(), kPanelPort,
                                 opened->value("path", "/ttyd/" + verdict_.app + "/"),
                                 in_.options.terminalLines, deadline);
    if (!run) {
      verdict_.notes.push_back(run.error().message());
    } else {
      save("terminal.log", run->transcript);
      if (!run->completed) verdict_.notes.push_back("the terminal script did not finish in time");
    }
    // Reached whether or not the script succeeded, so a terminal that was opened is asked to close
    // again; a failure to do so is ignored.
    bestEffort(client_.post("/api/debug-close", {{"app", verdict_.app}}));
  }

  bool observe() {
    // One deadline spans pages, script and idle watching: with 60 seconds, pages that take 20
    // leave 40 for the rest.
    const auto deadline = Clock::now() + std::chrono::seconds(in_.options.seconds);
    if (!in_.options.gets.empty() && stillWatching()) fetchPages(deadline);
    if (!in_.options.terminalLines.empty() && stillWatching()) typeScript(deadline);
    while (stillWatching() && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
    return true;
  }

  bool stop() {
    auto app = appRecord();
    // An app that is not running, or whose record cannot be read, needs no stop request and counts
    // as success here.
    if (!app || app->value("state", std::string()) != "running") return true;
    auto stopped = callApi(
        client_.post("/api/stop", {{"app", verdict_.app}}, within(std::chrono::seconds(120))));
    return stopped || error("stop: " + stopped.error().message);
  }

  bool bundle() {
    const Query query{{"app", verdict_.app}};
    auto report =
        callApi(client_.get("/api/audit-report", query, within(std::chrono::seconds(300))));
    // The JSON report supplies the flags, so without it the bundle ends here with an error. The
    // HTML page below is optional: if it cannot be fetched, nothing is recorded.
    if (!report) return error("audit report: " + report.error().message);
    save("audit-report.json", report->dump(2) + "\n");
    for (auto& flag : reportFlags(*report)) verdict_.flags.push_back(std::move(flag));
    auto html = client_.get("/api/audit-report", {{"app", verdict_.app}, {"format", "html"}},
                            within(std::chrono::seconds(300)));
    if (html) {
      if (auto page = downloadBody(*html)) save("audit-report.html", *page);
    }
    auto archive = client_.get("/api/export-submission", query, within(std::chrono::seconds(600)));
    // Folds a failed request and an unusable body into one result, so both are reported by the
    // same check.
    auto bytes = archive ? downloadBody(*archive) : std::unexpected(archive.error());
    if (!bytes) return error("submission bundle: " + bytes.error().message);
    return save("submission.zip", *bytes);
  }

  bool stopRouter() {
    if (router_ < 0) return true;
    ::kill(router_, SIGTERM);
    const auto deadline = Clock::now() + kRouterStopLimit;
    // exited() also reaps the router once it ends. After 10 seconds SIGKILL follows, and
    // waitForExit collects the child instead.
    while (!exited(router_)) {
      if (Clock::now() > deadline) {
        ::kill(router_, SIGKILL);
        waitForExit(router_);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    router_ = -1;
    return true;
  }

  std::vector<std::string> listFiles() {
    std::vector<std::string> names;
    // The directory is known only by its descriptor, so it is listed through /proc/self/fd. If it
    // cannot be opened, the error code leaves the loop empty instead of throwing.
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(fmt::format("/proc/self/fd/{}", in_.outputDir), ec)) {
      names.push_back(entry.path().filename());
    }
    // These two are written from the finished verdict, after this list is made, so they are added
    // by name. The search avoids a duplicate when an earlier copy is already there.
    for (const char* name : {"verdict.json", "junit.xml"}) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const SessionInputs& in_;
  HttpClient client_;
  Verdict verdict_;
  pid_t router_ = -1;
};

}  // namespace

// Writes to a hidden neighbour first, ".junit.xml.part" for "junit.xml", and renames it once
// complete, so a reader sees the old file or the new one, never half of it. O_NOFOLLOW makes the
// open fail if the temporary name is a symbolic link.
Status writeOutputFile(int outputDir, const std::string& name, std::string_view bytes) {
  const std::string temp = "." + name + ".part";
  UniqueFd fd(::openat(outputDir, temp.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(sysError("write " + name, errno));
  if (auto written = fs::writeAll(fd.get(), bytes); !written) {
    return std::unexpected(written.error().wrap("write " + name));
  }
  if (::renameat(outputDir, temp.c_str(), outputDir, name.c_str()) != 0) {
    return std::unexpected(sysError("write " + name, errno));
  }
  return {};
}

Status writeVerdictFiles(int outputDir, const Verdict& verdict) {
  // verdict.json comes last and is not written if junit.xml fails.
  if (auto s = writeOutputFile(outputDir, "junit.xml", verdictJUnit(verdict)); !s) return s;
  return writeOutputFile(outputDir, "verdict.json", verdictJson(verdict).dump(2) + "\n");
}

Verdict runReviewSession(const SessionInputs& inputs) { return Session(inputs).run(); }

}  // namespace pb::cli
