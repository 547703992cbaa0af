// SPDX-License-Identifier: Apache-2.0
// The readiness message reaches the socket a service manager names, path or
// abstract, and the address never reaches the router's children.

#include "router/sys/readiness.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace pb {
namespace {

// A bound datagram socket standing in for the service manager's end.
struct Listener {
  // Binds Unix datagram sockets, points a notifier at their addresses and checks the bytes that
  // arrive. ready() has to come before received(), which does not wait for a message. The tests
  // with an empty or unusable address bind no listener and look only at the returned result.
  UniqueFd fd{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};

  explicit Listener(const std::string& address) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address must fit in sun_path, which holds 108 bytes on Linux; nothing here checks it.
    std::memcpy(addr.sun_path, address.data(), address.size());
    if (address.starts_with('@')) addr.sun_path[0] = '\0';
    // An abstract name is every byte the length covers, so the length must stop at the address:
    // counting the zero padding would bind a different name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length), 0) << address;
  }

  // What arrived, or "" when nothing is waiting.
  std::string received() const {
    char buffer[64] = {};
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
};

TEST(Readiness, ReadyReachesAPathOrAnAbstractSocket) {
  pbtest::TempDir dir;
  // Abstract names live outside the file system, so the temporary directory cannot keep them
  // apart; the pid does that for test processes running at once.
  const std::string addresses[] = {dir / "notify", "@pb-unit-notify-" + std::to_string(::getpid())};
  for (const auto& address : addresses) {
    Listener manager(address);
    ASSERT_TRUE(ReadinessNotifier(address).ready()) << address;
    EXPECT_EQ(manager.received(), "READY=1") << address;
  }
}

TEST(Readiness, WithoutAManagerThereIsNothingToDo) { EXPECT_TRUE(ReadinessNotifier("").ready()); }

TEST(Readiness, AnUnusableAddressIsAnErrorThatNamesIt) {
  pbtest::TempDir dir;
  // In order: a path that is not absolute, an abstract marker with no name, a path where no socket
  // is bound, and 201 characters, too long for sun_path.
  const std::string addresses[] = {"relative/notify", "@", dir / "nobody-listens",
                                   "/" + std::string(200, 'x')};
  for (const auto& address : addresses) {
    const auto sent = ReadinessNotifier(address).ready();
    ASSERT_FALSE(sent) << address;
    // Comparing only the first 20 characters also accepts a message that shortens the long path.
    EXPECT_NE(sent.error().message().find(address.substr(0, 20)), std::string::npos)
        << sent.error().message();
  }
}

TEST(Readiness, TheAddressLeavesTheEnvironmentChildrenInherit) {
  pbtest::TempDir dir;
  Listener manager(dir / "notify");
  ::setenv("NOTIFY_SOCKET", (dir / "notify").c_str(), 1);
  const ReadinessNotifier notifier = ReadinessNotifier::fromEnvironment();
  // The variable is already gone here, so the send below works only because the notifier kept the
  // address itself.
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  ASSERT_TRUE(notifier.ready());
  EXPECT_EQ(manager.received(), "READY=1");
}

}  // namespace
}  // namespace pb
