// Moving a body from socket to socket in the kernel, over socket pairs.
#include "router/http/socket_io.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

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
  ASSERT_TRUE(writeAllFd(from.b.get(), sent));
  ASSERT_TRUE(spliceExactly(from.a.get(), to.a.get(), 100000));
  EXPECT_EQ(receive(to.b.get(), 100000), std::string(100000, 'x'));
  // What follows is left for whoever reads next.
  EXPECT_EQ(receive(from.a.get(), 5), "after");

  // A sender that ends early is an error, not a short success.
  ASSERT_TRUE(writeAllFd(from.b.get(), "short"));
  from.b.reset();
  EXPECT_FALSE(spliceExactly(from.a.get(), to.a.get(), 10));
}

TEST(SocketIo, SpliceToAReceiverThatIsGoneFailsWithoutEndingTheProcess) {
  auto from = connected(), to = connected();
  ASSERT_TRUE(writeAllFd(from.b.get(), std::string(100000, 'x')));
  to.b.reset();
  // Unguarded, the write to the closed peer raises SIGPIPE and the test
  // process ends here.
  EXPECT_FALSE(spliceExactly(from.a.get(), to.a.get(), 100000));
  ASSERT_TRUE(writeAllFd(from.b.get(), "y"));
  EXPECT_FALSE(spliceExactly(from.a.get(), to.a.get(), 1));
}

}  // namespace
}  // namespace pb::http
