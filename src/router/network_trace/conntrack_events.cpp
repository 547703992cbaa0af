// SPDX-License-Identifier: Apache-2.0
#include "router/network_trace/conntrack_events.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/log.hpp"

namespace pb {

namespace {

constexpr auto kTick = std::chrono::milliseconds(500);
// A flood of short connections comes as a burst of events: room for many
// before the kernel has to drop any.
constexpr int kReceiveBuffer = 16 * 1024 * 1024;

std::string addressText(const nf_conntrack* ct, int family, nf_conntrack_attr v4,
                        nf_conntrack_attr v6) {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    const uint32_t address = nfct_get_attr_u32(ct, v4);
    ::inet_ntop(AF_INET, &address, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, nfct_get_attr(ct, v6), text, sizeof text);
  }
  return text;
}

uint64_t u64(const nf_conntrack* ct, nf_conntrack_attr attr) {
  return nfct_attr_is_set(ct, attr) > 0 ? nfct_get_attr_u64(ct, attr) : 0;
}

ConnectionEvent eventOf(const nf_conntrack* ct, bool ended) {
  ConnectionEvent e;
  e.ended = ended;
  const int family = nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO);
  e.source = addressText(ct, family, ATTR_ORIG_IPV4_SRC, ATTR_ORIG_IPV6_SRC);
  e.destination = addressText(ct, family, ATTR_ORIG_IPV4_DST, ATTR_ORIG_IPV6_DST);
  e.protocol = nfct_get_attr_u8(ct, ATTR_ORIG_L4PROTO);
  if (e.protocol == IPPROTO_TCP || e.protocol == IPPROTO_UDP || e.protocol == IPPROTO_SCTP ||
      e.protocol == IPPROTO_UDPLITE) {
    e.port = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_DST));
    e.sourcePort = ntohs(nfct_get_attr_u16(ct, ATTR_ORIG_PORT_SRC));
  }
  e.bytesOut = u64(ct, ATTR_ORIG_COUNTER_BYTES);
  e.packetsOut = u64(ct, ATTR_ORIG_COUNTER_PACKETS);
  e.bytesIn = u64(ct, ATTR_REPL_COUNTER_BYTES);
  e.packetsIn = u64(ct, ATTR_REPL_COUNTER_PACKETS);
  e.mark = nfct_attr_is_set(ct, ATTR_MARK) > 0 ? nfct_get_attr_u32(ct, ATTR_MARK) : 0;
  e.startNs = u64(ct, ATTR_TIMESTAMP_START);
  e.stopNs = u64(ct, ATTR_TIMESTAMP_STOP);
  return e;
}

int deliverEvent(nf_conntrack_msg_type type, nf_conntrack* ct, void* data) {
  (*static_cast<ConntrackEvents::Sink*>(data))(eventOf(ct, type == NFCT_T_DESTROY));
  return NFCT_CB_CONTINUE;
}

int onDumped(nf_conntrack_msg_type, nf_conntrack* ct, void* data) {
  static_cast<std::vector<ConnectionEvent>*>(data)->push_back(eventOf(ct, false));
  return NFCT_CB_CONTINUE;
}

}  // namespace

std::string protocolName(int protocol) {
  switch (protocol) {
    case IPPROTO_TCP:
      return "tcp";
    case IPPROTO_UDP:
      return "udp";
    case IPPROTO_ICMP:
      return "icmp";
    case IPPROTO_ICMPV6:
      return "icmpv6";
    case IPPROTO_SCTP:
      return "sctp";
    default:
      return std::to_string(protocol);
  }
}

Result<std::unique_ptr<ConntrackEvents>> ConntrackEvents::start(Sink onEvent, Tick onTick) {
  // Per network namespace: counters and times are only kept once asked for.
  for (const char* setting : {"/proc/sys/net/netfilter/nf_conntrack_acct",
                              "/proc/sys/net/netfilter/nf_conntrack_timestamp"}) {
    const UniqueFd fd(::open(setting, O_WRONLY | O_CLOEXEC));
    if (!fd || ::write(fd.get(), "1\n", 2) != 2) {
      return std::unexpected(sysError(std::string("conntrack: ") + setting, errno));
    }
  }
  // Ends only: a start event is made in the path of the connection's first
  // packet, and would cost the app time on every connection it opens; an
  // end comes with the counters and both times, mostly from the kernel's
  // own clean-up. What is open is asked for when it is needed (openNow).
  return subscribe(std::move(onEvent), std::move(onTick), NF_NETLINK_CONNTRACK_DESTROY, "");
}

Result<std::unique_ptr<ConntrackEvents>> ConntrackEvents::startsIn(const std::string& netnsPath,
                                                                   Sink onEvent) {
  return subscribe(
      std::move(onEvent), [] {}, NF_NETLINK_CONNTRACK_NEW, netnsPath);
}

Result<std::unique_ptr<ConntrackEvents>> ConntrackEvents::subscribe(Sink onEvent, Tick onTick,
                                                                    unsigned groups,
                                                                    const std::string& netnsPath) {
  std::unique_ptr<ConntrackEvents> self(new ConntrackEvents(std::move(onEvent), std::move(onTick)));
  if (netnsPath.empty()) {
    self->events_ = nfct_open(CONNTRACK, groups);
  } else {
    // A netlink socket belongs to the namespace it was made in: it is made
    // on a thread of its own that entered the namespace and then ends.
    int err = 0;
    std::thread([&] {
      const UniqueFd ns(::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
        err = errno;
        return;
      }
      self->events_ = nfct_open(CONNTRACK, groups);
      if (self->events_ == nullptr) err = errno;
    }).join();
    if (err != 0) return std::unexpected(sysError("conntrack: enter " + netnsPath, err));
  }
  if (self->events_ == nullptr) return std::unexpected(sysError("conntrack: subscribe", errno));
  const int fd = nfct_fd(self->events_);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  nfct_callback_register(self->events_, NFCT_T_ALL, deliverEvent, &self->onEvent_);
  self->watches_.readable(fd, [raw = self.get()] { raw->drain(); });
  self->watches_.every(kTick, [raw = self.get()] { raw->onTick_(); });
  return self;
}

ConntrackEvents::~ConntrackEvents() {
  stop();
  if (events_ != nullptr) nfct_close(events_);
}

void ConntrackEvents::stop() { watches_.cancel(); }

void ConntrackEvents::drain() {
  // Returns once the socket is drained (EAGAIN); ENOBUFS says events were lost.
  while (nfct_catch(events_) < 0 && errno == ENOBUFS) {
    if (lost_++ == 0)
      PB_LOG("[pb] network trace: connection events lost, the listener fell behind");
  }
}

std::vector<ConnectionEvent> ConntrackEvents::openNow() {
  std::lock_guard lock(dumpMutex_);
  std::vector<ConnectionEvent> open;
  nfct_handle* dump = nfct_open(CONNTRACK, 0);
  if (dump == nullptr) return open;
  nfct_callback_register(dump, NFCT_T_ALL, onDumped, &open);
  for (uint32_t family : {AF_INET, AF_INET6}) (void)nfct_query(dump, NFCT_Q_DUMP, &family);
  nfct_close(dump);
  return open;
}

}  // namespace pb
