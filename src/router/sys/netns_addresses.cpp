#include "router/sys/netns_addresses.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>

#include <cerrno>
#include <thread>

#include "common/unique_fd.hpp"

namespace pb {

namespace {

// Runs on a thread of its own: the namespace it enters ends with it.
Result<std::vector<std::string>> readFromInside(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) return std::unexpected(sysError("open " + path, errno));
  if (::setns(ns.get(), CLONE_NEWNET) != 0)
    return std::unexpected(sysError("enter " + path, errno));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return std::unexpected(sysError("read addresses of " + name, errno));
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
      addresses.emplace_back(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace

Result<std::vector<std::string>> namespaceIPv4Addresses(const std::string& name) {
  Result<std::vector<std::string>> addresses = fail("not read");
  std::thread([&] { addresses = readFromInside(name); }).join();
  return addresses;
}

}  // namespace pb
