// SPDX-License-Identifier: Apache-2.0
#pragma once
// The kernel's connection tracking, heard as events: a connection's end
// with the byte and packet counters each way and its start and end times (accounting and time
// stamps are switched on in the router's network namespace, where the apps' NAT is). Nothing is
// polled and no packet is captured. The watch loop hands each event on; `openNow` asks the
// kernel for the connections still open.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "router/sys/watches.hpp"

struct nfct_handle;

namespace pb {

struct ConnectionEvent {
  bool ended = false;  // false: still open (from openNow)
  std::string source;
  int sourcePort = 0;
  std::string destination;
  int protocol = 0;  // IPPROTO_TCP …
  int port = 0;      // the destination port; 0 for protocols without ports
  uint64_t bytesOut = 0;
  uint64_t bytesIn = 0;
  uint64_t packetsOut = 0;
  uint64_t packetsIn = 0;
  uint32_t mark = 0;
  // Real time in nanoseconds; 0 when the kernel gave none.
  uint64_t startNs = 0;
  uint64_t stopNs = 0;
};

// "tcp", "udp", "icmp", "icmpv6", else the number.
std::string protocolName(int protocol);

class ConntrackEvents {
 public:
  using Sink = std::function<void(const ConnectionEvent&)>;
  using Tick = std::function<void()>;

  ~ConntrackEvents();

  // Switches accounting and time stamps on in the router's namespace,
  // subscribes to connection ends and starts listening; `onTick` runs about
  // every half second. Both run on the watch loop: short, never blocking.
  static Result<std::unique_ptr<ConntrackEvents>> start(Sink onEvent, Tick onTick);
  // Connection starts in another network namespace (/run/netns/NAME), with
  // the marks its rules set there.
  static Result<std::unique_ptr<ConntrackEvents>> startsIn(const std::string& netnsPath,
                                                           Sink onEvent);
  void stop();

  // The connections open at this moment.
  std::vector<ConnectionEvent> openNow();
  // Events the kernel dropped because the listener fell behind.
  uint64_t lost() const { return lost_; }

 private:
  ConntrackEvents(Sink onEvent, Tick onTick)
      : onEvent_(std::move(onEvent)), onTick_(std::move(onTick)) {}
  // Subscribes to `groups` and starts the listener.
  static Result<std::unique_ptr<ConntrackEvents>> subscribe(Sink onEvent, Tick onTick,
                                                            unsigned groups,
                                                            const std::string& netnsPath);
  // Hands on every event the socket holds.
  void drain();

  Sink onEvent_;
  Tick onTick_;
  nfct_handle* events_ = nullptr;
  std::mutex dumpMutex_;
  std::atomic<uint64_t> lost_{0};
  // Last, so it goes first: its callbacks use everything above.
  Watches watches_;
};

}  // namespace pb
