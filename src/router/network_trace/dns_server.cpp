// SPDX-License-Identifier: Apache-2.0
#include "router/network_trace/dns_server.hpp"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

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
constexpr int kTickMs = 500;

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
    : options_(std::move(options)), onLine_(std::move(onLine)), onTick_(std::move(onTick)) {}

DnsServer::~DnsServer() { stop(); }

void DnsServer::start() {
  endLeftoverDnsServers({options_.listenAddress});
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { watch(); });
}

void DnsServer::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  bestEffort(::write(wake_.get(), &one, sizeof one));
  thread_.join();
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

void DnsServer::pump(int fd) {
  std::string pending;
  char buffer[65536];
  while (!stopping_) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, kTickMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
      if (n > 0) pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        onLine_(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      // A line without its end stays no longer than a line may be.
      if (pending.size() > 4096) pending.clear();
    }
    onTick_();
  }
}

void DnsServer::watch() {
  auto backoff = std::chrono::milliseconds(kFirstBackoff);
  while (!stopping_) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const auto started = std::chrono::steady_clock::now();
    auto pid = spawnProcess({.argv = dnsmasqArguments(options_)}, writeEnd.get());
    writeEnd.reset();
    if (pid) {
      PB_LOG("[pb] dns: serving the apps on {} (pid {}, upstreams {})", options_.listenAddress,
             *pid, fmt::join(options_.upstreams, " "));
      pump(readEnd.get());
      if (stopping_) {
        endChild(*pid);
        return;
      }
      const int status = waitForExit(*pid);
      PB_LOG("[pb] dns: the server ended ({})", waitStatusText(status));
    } else {
      PB_LOG("[pb] dns: cannot start the server: {}", pid.error().message());
    }
    if (std::chrono::steady_clock::now() - started >= kHealthyRun) backoff = kFirstBackoff;
    pollfd wake{wake_.get(), POLLIN, 0};
    (void)::poll(&wake, 1, static_cast<int>(backoff.count()));
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
  }
}

}  // namespace pb
