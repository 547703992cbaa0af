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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "router/sys/watches.hpp"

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

  // Both callbacks run on the watch loop: short, never blocking.
  DnsServer(DnsServerOptions options, LineSink onLine, Tick onTick);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Ends the servers a previous router left on the address, then starts
  // the server and its watch.
  void start();
  // Ends the watch and the server.
  void stop();

 private:
  // Starts the server and watches it; off the loop.
  void launch();
  // On the loop from here on.
  void takeOutput(std::string_view chunk);
  void ended(pid_t pid, std::chrono::steady_clock::time_point startedAt);
  // A new start after the backoff, which then grows.
  void restartLater();
  void endChild(pid_t pid);

  DnsServerOptions options_;
  LineSink onLine_;
  Tick onTick_;
  // The server running now (-1: none), not yet reaped.
  std::atomic<pid_t> server_{-1};
  // The loop's alone.
  std::string pending_;  // a line still without its end
  std::chrono::milliseconds backoff_;
  // A restart's start, which may block.
  std::thread starter_;
  // Last, so it goes first: its callbacks use everything above.
  Watches watches_;
};

}  // namespace pb
