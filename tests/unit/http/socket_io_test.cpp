// SPDX-License-Identifier: Apache-2.0
// Moving a body from socket to socket in the kernel, over socket pairs.
#include "router/http/socket_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

namespace pb::http {
namespace {

struct Pair {
  UniqueFd a, b;
};

Pair connected() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair");
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool put(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

constexpr std::chrono::milliseconds kPatience{5000};

std::string receive(int fd, size_t size) {
  std::string out(size, 0);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

TEST(SocketIo, SpliceMovesExactlyTheBytesAskedFor) {
  auto from = connected(), to = connected();
  std::string sent(100000, 'x');
  sent += "after";
  ASSERT_TRUE(put(from.b.get(), sent));
  ASSERT_TRUE(spliceExactly(from.a.get(), to.a.get(), 100000, kPatience));
  EXPECT_EQ(receive(to.b.get(), 100000), std::string(100000, 'x'));
  // What follows is left for whoever reads next.
  EXPECT_EQ(receive(from.a.get(), 5), "after");

  // A sender that ends early is an error, not a short success.
  ASSERT_TRUE(put(from.b.get(), "short"));
  from.b.reset();
  EXPECT_FALSE(spliceExactly(from.a.get(), to.a.get(), 10, kPatience));
}

TEST(SocketIo, SpliceToAReceiverThatIsGoneFailsWithoutEndingTheProcess) {
  auto from = connected(), to = connected();
  ASSERT_TRUE(put(from.b.get(), std::string(100000, 'x')));
  to.b.reset();
  // Unguarded, the write to the closed peer raises SIGPIPE and the test
  // process ends here.
  EXPECT_FALSE(spliceExactly(from.a.get(), to.a.get(), 100000, kPatience));
  ASSERT_TRUE(put(from.b.get(), "y"));
  EXPECT_FALSE(spliceExactly(from.a.get(), to.a.get(), 1, kPatience));
}

// Neither a sender that pauses nor a receiver that stops reading holds the
// caller beyond the time limit.
TEST(SocketIo, SpliceGivesUpOnASideThatMakesNoProgress) {
  using std::chrono::milliseconds;
  auto from = connected(), to = connected();
  // The router's sockets are non-blocking, as the event loops keep them.
  for (const int fd : {from.a.get(), to.a.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  ASSERT_TRUE(put(from.b.get(), "abc"));
  EXPECT_FALSE(spliceExactly(from.a.get(), to.a.get(), 10, milliseconds(100)));

  // Far more than the socket buffers hold, and nobody reads TO.
  const std::string lots(8 << 20, 'x');
  std::thread sender([&] { (void)put(from.b.get(), lots); });
  EXPECT_FALSE(spliceExactly(from.a.get(), to.a.get(), lots.size(), milliseconds(100)));
  from.a.reset();
  sender.join();
}

}  // namespace
}  // namespace pb::http
