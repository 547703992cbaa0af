// SPDX-License-Identifier: Apache-2.0
// The pool of idle upstream connections, over socket pairs: the pool holds
// one end, as a socket of a loop, the test plays the upstream with the other.
#include "router/proxy/upstream_pool.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "common/unique_fd.hpp"

namespace pb::proxy {
namespace {

using Socket = UpstreamPool::Socket;

// Never destroyed, so it outlives every socket a pool keeps of it.
boost::asio::io_context& loop() {
  static boost::asio::io_context* context = new boost::asio::io_context(1);
  return *context;
}

struct Pair {
  Socket ours;
  UniqueFd theirs;
  int fd() { return ours.native_handle(); }
};

Pair connected(boost::asio::io_context& on = loop()) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  Socket ours(on);
  ours.assign(boost::asio::ip::tcp::v4(), fds[0]);
  return {std::move(ours), UniqueFd(fds[1])};
}

int fdOf(std::optional<Socket> socket) { return socket ? socket->native_handle() : -1; }

const UpstreamKey kAppA{"a#1", "10.0.0.2", 80};

TEST(UpstreamPool, HandsBackOnlyToTheSameOwnerAddressAndLoop) {
  boost::asio::io_context otherLoop(1);
  UpstreamPool pool;
  auto first = connected();
  const int fd = first.fd();
  pool.keep(kAppA, std::move(first.ours));
  // The same address under another owner (another app, or a later run of
  // the same one), another port of the same owner, and another loop get
  // nothing.
  EXPECT_FALSE(pool.take({"b#2", "10.0.0.2", 80}, loop()).has_value());
  EXPECT_FALSE(pool.take({"a#3", "10.0.0.2", 80}, loop()).has_value());
  EXPECT_FALSE(pool.take({"a#1", "10.0.0.2", 81}, loop()).has_value());
  EXPECT_FALSE(pool.take(kAppA, otherLoop).has_value());
  EXPECT_EQ(fdOf(pool.take(kAppA, loop())), fd);
  EXPECT_FALSE(pool.take(kAppA, loop()).has_value());

  auto elsewhere = connected(otherLoop);
  const int elsewhereFd = elsewhere.fd();
  pool.keep(kAppA, std::move(elsewhere.ours));
  EXPECT_FALSE(pool.take(kAppA, loop()).has_value());
  EXPECT_EQ(fdOf(pool.take(kAppA, otherLoop)), elsewhereFd);
}

TEST(UpstreamPool, NewestFirstAndNothingThatSpokeOrClosed) {
  UpstreamPool pool;
  auto closed = connected(), spoke = connected(), quiet = connected(), newest = connected();
  const int quietFd = quiet.fd(), newestFd = newest.fd();
  pool.keep(kAppA, std::move(quiet.ours));
  pool.keep(kAppA, std::move(closed.ours));
  pool.keep(kAppA, std::move(spoke.ours));
  pool.keep(kAppA, std::move(newest.ours));
  EXPECT_EQ(fdOf(pool.take(kAppA, loop())), newestFd);
  // Bytes nobody asked for, or the peer's close, while idle: never handed out.
  ASSERT_EQ(::send(spoke.theirs.get(), "HTTP/1.1 200 OK\r\n", 17, MSG_NOSIGNAL), 17);
  closed.theirs.reset();
  EXPECT_EQ(fdOf(pool.take(kAppA, loop())), quietFd);
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST(UpstreamPool, BoundsHoldPerLoopAndIdleTime) {
  boost::asio::io_context otherLoop(1);
  UpstreamPool pool({.perKey = 2, .total = 3, .idle = std::chrono::hours(1)});
  std::vector<Pair> pairs;
  for (int i = 0; i < 6; ++i) pairs.push_back(i == 3 ? connected(otherLoop) : connected());
  const int newestOfA = pairs[2].fd(), otherLoopsA = pairs[3].fd();
  const UpstreamKey appB{"b#2", "10.0.0.3", 80};
  pool.keep(kAppA, std::move(pairs[0].ours));
  pool.keep(kAppA, std::move(pairs[1].ours));
  pool.keep(kAppA, std::move(pairs[2].ours));  // over the key's bound: its oldest goes
  EXPECT_EQ(pool.idleCount(), 2u);
  // Another loop has bounds of its own.
  pool.keep(kAppA, std::move(pairs[3].ours));
  pool.keep(appB, std::move(pairs[4].ours));
  EXPECT_EQ(pool.idleCount(), 4u);
  pool.keep(appB, std::move(pairs[5].ours));  // over the loop's total: its oldest goes
  EXPECT_EQ(pool.idleCount(), 4u);
  EXPECT_EQ(fdOf(pool.take(kAppA, loop())), newestOfA);
  EXPECT_FALSE(pool.take(kAppA, loop()).has_value());
  EXPECT_EQ(fdOf(pool.take(kAppA, otherLoop)), otherLoopsA);

  pool.dropOwner("b#2");
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_FALSE(pool.take(appB, loop()).has_value());

  UpstreamPool brief({.idle = std::chrono::milliseconds(0)});
  auto stale = connected();
  brief.keep(kAppA, std::move(stale.ours));
  EXPECT_FALSE(brief.take(kAppA, loop()).has_value());
}

}  // namespace
}  // namespace pb::proxy
