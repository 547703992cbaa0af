// SPDX-License-Identifier: Apache-2.0
#pragma once
// The apps' DNS server: a dnsmasq the router starts on the bridge address
// alone (never the LAN), watches, starts again after a backoff when it ends,
// and stops. Its query log comes to the router on a pipe, never through a
// file an app could reach; its cache is never read.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"

namespace pb {

struct DnsServerOptions {
  std::string program = "dnsmasq";
  std::string listenAddress;
  std::vector<std::string> upstreams;
};

// The server's command line: no configuration file, no hosts file, no
// resolv.conf of its own, only the given upstreams; every query logged with
// its serial to standard error.
std::vector<std::string> dnsmasqArguments(const DnsServerOptions& options);

// PB_DNS_UPSTREAM (addresses separated by commas or blanks) when set, else
// the host's resolvers from resolv.conf text; `own` (the bridge's
// addresses) never, which would send queries in a circle.
std::vector<std::string> dnsUpstreams(std::string_view setting, std::string_view resolvConf,
                                      const std::vector<std::string>& own);

// Ends the servers an earlier router left listening on one of these
// addresses (one would hold the bridge's port 53 against a new one, or
// outlive the network it served); returns how many.
size_t endLeftoverDnsServers(const std::vector<std::string>& listenAddresses);

class DnsServer {
 public:
  using LineSink = std::function<void(std::string_view line)>;
  // Called about every half second, and after each batch of lines.
  using Tick = std::function<void()>;

  DnsServer(DnsServerOptions options, LineSink onLine, Tick onTick);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Ends the servers a previous router left on the address, then starts
  // the watch, which starts the server.
  void start();
  // Ends the server and its watch.
  void stop();

 private:
  void watch();
  // Reads the server's output until it ends or stop() is called.
  void pump(int fd);
  void endChild(pid_t pid);

  DnsServerOptions options_;
  LineSink onLine_;
  Tick onTick_;
  std::atomic<bool> stopping_{false};
  UniqueFd wake_;  // readable once stop() is called
  std::thread thread_;
};

}  // namespace pb
