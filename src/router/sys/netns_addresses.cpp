// SPDX-License-Identifier: Apache-2.0
#include "router/sys/netns_addresses.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/unique_fd.hpp"

namespace pb {

namespace {

// The router's own network namespace, which every thread shares and returns to.
int homeNamespace() {
  static const int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  return fd;
}

// A route socket that belongs to the namespace behind `nsFd`. A socket keeps
// the namespace it was made in, so the thread leaves again before the query.
Result<UniqueFd> routeSocketIn(int nsFd, const std::string& path) {
  const int home = homeNamespace();
  if (home < 0) return std::unexpected(sysError("open own network namespace", errno));
  if (::setns(nsFd, CLONE_NEWNET) != 0) return std::unexpected(sysError("enter " + path, errno));
  UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  const int socketErrno = errno;
  if (::setns(home, CLONE_NEWNET) != 0) {
    // A router thread stuck in an app's namespace would open the operator's
    // later connections there; no answer is worth that.
    std::perror("pb-router: return to own network namespace");
    std::abort();
  }
  if (!sock) return std::unexpected(sysError("route socket in " + path, socketErrno));
  return sock;
}

// Asks for every IPv4 address and collects the local address of each reply.
Result<std::vector<std::string>> dumpIPv4Addresses(int sock, const std::string& path) {
  struct {
    nlmsghdr header;
    ifaddrmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.message.ifa_family = AF_INET;
  if (::send(sock, &request, sizeof request, 0) < 0)
    return std::unexpected(sysError("ask addresses of " + path, errno));

  std::vector<std::string> addresses;
  alignas(nlmsghdr) std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::recv(sock, buffer.data(), buffer.size(), 0);
    if (got < 0) return std::unexpected(sysError("read addresses of " + path, errno));
    if (got == 0) return fail("read addresses of " + path + ": socket closed");
    int left = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return addresses;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return std::unexpected(sysError("read addresses of " + path, -error->error));
      }
      if (header->nlmsg_type != RTM_NEWADDR) continue;
      auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
      const void* local = nullptr;
      const void* peer = nullptr;
      int attributesLeft = static_cast<int>(IFA_PAYLOAD(header));
      for (auto* attribute = IFA_RTA(message); RTA_OK(attribute, attributesLeft);
           attribute = RTA_NEXT(attribute, attributesLeft)) {
        if (attribute->rta_type == IFA_LOCAL) local = RTA_DATA(attribute);
        if (attribute->rta_type == IFA_ADDRESS) peer = RTA_DATA(attribute);
      }
      // A point-to-point link carries its own address as IFA_LOCAL.
      const void* own = local != nullptr ? local : peer;
      char text[INET_ADDRSTRLEN] = {};
      if (own != nullptr && ::inet_ntop(AF_INET, own, text, sizeof text) != nullptr)
        addresses.emplace_back(text);
    }
  }
}

}  // namespace

Result<std::vector<std::string>> namespaceIPv4Addresses(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) return std::unexpected(sysError("open " + path, errno));
  auto sock = routeSocketIn(ns.get(), path);
  if (!sock) return std::unexpected(sock.error());
  return dumpIPv4Addresses(sock->get(), path);
}

}  // namespace pb
