// SPDX-License-Identifier: Apache-2.0
#include "router/network_trace/dns_server.hpp"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/file_bytes.hpp"
#include "common/log.hpp"
#include "common/process_runner.hpp"
#include "common/text.hpp"

namespace pb {

namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(500);
constexpr auto kLongestBackoff = std::chrono::seconds(30);
// A server that ran this long before it ended is started again at once.
constexpr auto kHealthyRun = std::chrono::seconds(60);
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kTick = std::chrono::milliseconds(500);

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// A server of a router: no configuration of its own, its log on its
// standard error, on one of these addresses.
bool isRoutersServer(const std::string& cmdline, const std::vector<std::string>& listenAddresses) {
  auto has = [&](const std::string& word) {
    return cmdline.find(word + '\0') != std::string::npos;
  };
  return has("--conf-file=/dev/null") && has("--log-facility=-") &&
         std::ranges::any_of(listenAddresses,
                             [&](const std::string& a) { return has("--listen-address=" + a); });
}

}  // namespace

// An earlier router ended without ending them: the server drops its user,
// which clears any request to end with its parent.
size_t endLeftoverDnsServers(const std::vector<std::string>& listenAddresses) {
  std::vector<pid_t> ended;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmdline = readWholeFile("/proc/" + name + "/cmdline");
    if (!cmdline || !isRoutersServer(*cmdline, listenAddresses)) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (::kill(pid, SIGTERM) == 0) ended.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (const pid_t pid : ended) {
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
    ::kill(pid, SIGKILL);
    PB_LOG("[pb] dns: ended a server an earlier run left (pid {})", pid);
  }
  return ended.size();
}

std::vector<std::string> dnsmasqArguments(const DnsServerOptions& o) {
  std::vector<std::string> argv = {o.program,
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-hosts",
                                   "--no-resolv",
                                   "--bind-interfaces",
                                   "--listen-address=" + o.listenAddress,
                                   "--except-interface=lo",
                                   "--log-queries=extra",
                                   "--log-facility=-",
                                   "--pid-file="};
  for (const auto& upstream : o.upstreams) argv.push_back("--server=" + upstream);
  return argv;
}

std::vector<std::string> dnsUpstreams(std::string_view setting, std::string_view resolvConf,
                                      const std::vector<std::string>& own) {
  std::vector<std::string> found;
  if (!text::trimSpace(setting).empty()) {
    found = splitList(setting);
  } else {
    size_t start = 0;
    while (start < resolvConf.size()) {
      size_t end = resolvConf.find('\n', start);
      if (end == std::string_view::npos) end = resolvConf.size();
      const auto words = splitList(resolvConf.substr(start, end - start));
      if (words.size() >= 2 && words[0] == "nameserver") found.push_back(words[1]);
      start = end + 1;
    }
  }
  std::erase_if(found, [&](const std::string& address) {
    return std::find(own.begin(), own.end(), address) != own.end();
  });
  return found;
}

DnsServer::DnsServer(DnsServerOptions options, LineSink onLine, Tick onTick)
    : options_(std::move(options)),
      onLine_(std::move(onLine)),
      onTick_(std::move(onTick)),
      backoff_(kFirstBackoff) {}

DnsServer::~DnsServer() { stop(); }

void DnsServer::start() {
  endLeftoverDnsServers({options_.listenAddress});
  watches_.every(kTick, [this] { onTick_(); });
  launch();
}

void DnsServer::stop() {
  // No callback runs after this, so no restart begins: one under way has
  // started its server by the time it is joined.
  watches_.cancel();
  if (starter_.joinable()) starter_.join();
  if (const pid_t pid = server_.exchange(-1); pid > 0) endChild(pid);
}

void DnsServer::endChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      (void)waitForExit(pid);
      return;
    }
    ::usleep(20'000);
  }
}

void DnsServer::launch() {
  const auto startedAt = std::chrono::steady_clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    PB_LOG("[pb] dns: cannot start the server: pipe: {}", errnoText(errno));
    watches_.after(std::chrono::milliseconds(0), [this] { restartLater(); });
    return;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  auto pid = spawnProcess({.argv = dnsmasqArguments(options_)}, writeEnd.get());
  writeEnd.reset();
  if (!pid) {
    PB_LOG("[pb] dns: cannot start the server: {}", pid.error().message());
    watches_.after(std::chrono::milliseconds(0), [this] { restartLater(); });
    return;
  }
  server_ = *pid;
  // Readable once the server has ended, which its output's end does not
  // tell: something it started may hold the output open.
  UniqueFd endNotice = processHandle(*pid);
  if (!endNotice) {
    PB_LOG("[pb] dns: cannot watch the server (pid {}): {}; it is stopped", *pid, errnoText(errno));
    endChild(server_.exchange(-1));
    watches_.after(std::chrono::milliseconds(0), [this] { restartLater(); });
    return;
  }
  PB_LOG("[pb] dns: serving the apps on {} (pid {}, upstreams {})", options_.listenAddress, *pid,
         fmt::join(options_.upstreams, " "));
  watches_.output(
      std::move(readEnd), [this](std::string_view chunk) { takeOutput(chunk); },
      [this] { pending_.clear(); });
  watches_.processEnd(std::move(endNotice),
                      [this, pid = *pid, startedAt] { ended(pid, startedAt); });
}

void DnsServer::takeOutput(std::string_view chunk) {
  pending_.append(chunk);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    onLine_(std::string_view(pending_).substr(start, nl - start));
  }
  pending_.erase(0, start);
  // A line without its end stays no longer than a line may be.
  if (pending_.size() > 4096) pending_.clear();
  onTick_();
}

void DnsServer::ended(pid_t pid, std::chrono::steady_clock::time_point startedAt) {
  server_ = -1;
  // Its handle turned readable once it had ended: the reaping does not wait.
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  PB_LOG("[pb] dns: the server ended ({})", waitStatusText(status));
  if (std::chrono::steady_clock::now() - startedAt >= kHealthyRun) backoff_ = kFirstBackoff;
  restartLater();
}

void DnsServer::restartLater() {
  watches_.after(backoff_, [this] {
    // A spawn may wait on the disk: never on the loop. The previous starter
    // has handed its server to the loop before that server could end.
    if (starter_.joinable()) starter_.join();
    try {
      starter_ = std::thread([this] { launch(); });
    } catch (const std::system_error& e) {
      PB_LOG("[pb] dns: cannot start the server: {}", e.what());
      restartLater();
    }
  });
  backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kLongestBackoff);
}

}  // namespace pb
