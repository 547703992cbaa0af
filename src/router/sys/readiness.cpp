// SPDX-License-Identifier: Apache-2.0
#include "router/sys/readiness.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/unique_fd.hpp"

namespace pb {

namespace {

Status sendDatagram(const std::string& address, std::string_view message) {
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  const bool abstract = address.starts_with('@');
  // One byte of sun_path stays free, so with Linux's 108 bytes an address of 107 characters passes
  // and one of 108 is refused.
  if ((!abstract && !address.starts_with('/')) || address.size() < 2 ||
      address.size() >= sizeof(peer.sun_path)) {
    return failf("notify socket {:?}: not an absolute path or an abstract name", address);
  }
  std::memcpy(peer.sun_path, address.data(), address.size());
  // An abstract name starts with a zero byte and is exactly as long as given.
  if (abstract) peer.sun_path[0] = '\0';
  // Only the bytes in use are counted: "@abc" gives 2 + 4 = 6. The full structure size would make
  // the trailing zeros part of an abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(sysError("notify socket: socket", errno));
  if (::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&peer), length) < 0) {
    return std::unexpected(sysError("notify socket " + address, errno));
  }
  return {};
}

}  // namespace

ReadinessNotifier ReadinessNotifier::fromEnvironment() {
  const char* address = std::getenv("NOTIFY_SOCKET");
  // The notifier copies the text here, before unsetenv can invalidate the pointer.
  ReadinessNotifier notifier(address ? address : "");
  ::unsetenv("NOTIFY_SOCKET");
  return notifier;
}

Status ReadinessNotifier::ready() const {
  if (socketAddress_.empty()) return {};
  return sendDatagram(socketAddress_, "READY=1");
}

}  // namespace pb
