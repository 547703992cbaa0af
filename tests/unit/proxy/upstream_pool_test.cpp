// SPDX-License-Identifier: Apache-2.0
// The pool of idle upstream connections, over socket pairs: the pool holds
// one end, the test plays the upstream with the other.
#include "router/proxy/upstream_pool.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

namespace pb::proxy {
namespace {

struct Pair {
  UniqueFd ours, theirs;
};

Pair connected() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

const UpstreamKey kAppA{"a#1", "10.0.0.2", 80};

TEST(UpstreamPool, HandsBackOnlyToTheSameOwnerAndAddress) {
  UpstreamPool pool;
  auto first = connected();
  const int fd = first.ours.get();
  pool.keep(kAppA, std::move(first.ours));
  // The same address under another owner (another app, or a later run of
  // the same one) and another port of the same owner get nothing.
  EXPECT_FALSE(pool.take({"b#2", "10.0.0.2", 80}));
  EXPECT_FALSE(pool.take({"a#3", "10.0.0.2", 80}));
  EXPECT_FALSE(pool.take({"a#1", "10.0.0.2", 81}));
  auto again = pool.take(kAppA);
  EXPECT_EQ(again.get(), fd);
  EXPECT_FALSE(pool.take(kAppA));
}

TEST(UpstreamPool, NewestFirstAndNothingThatSpokeOrClosed) {
  UpstreamPool pool;
  auto closed = connected(), spoke = connected(), quiet = connected(), newest = connected();
  const int quietFd = quiet.ours.get(), newestFd = newest.ours.get();
  pool.keep(kAppA, std::move(quiet.ours));
  pool.keep(kAppA, std::move(closed.ours));
  pool.keep(kAppA, std::move(spoke.ours));
  pool.keep(kAppA, std::move(newest.ours));
  EXPECT_EQ(pool.take(kAppA).get(), newestFd);
  // Bytes nobody asked for, or the peer's close, while idle: never handed out.
  ASSERT_EQ(::send(spoke.theirs.get(), "HTTP/1.1 200 OK\r\n", 17, MSG_NOSIGNAL), 17);
  closed.theirs.reset();
  EXPECT_EQ(pool.take(kAppA).get(), quietFd);
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST(UpstreamPool, BoundsAndIdleTime) {
  UpstreamPool pool({.perKey = 2, .total = 3, .idle = std::chrono::hours(1)});
  std::vector<Pair> pairs;
  for (int i = 0; i < 5; ++i) pairs.push_back(connected());
  const UpstreamKey appB{"b#2", "10.0.0.3", 80};
  pool.keep(kAppA, std::move(pairs[0].ours));
  pool.keep(kAppA, std::move(pairs[1].ours));
  pool.keep(kAppA, std::move(pairs[2].ours));  // the key's oldest goes
  EXPECT_EQ(pool.idleCount(), 2u);
  pool.keep(appB, std::move(pairs[3].ours));
  pool.keep(appB, std::move(pairs[4].ours));  // over the total: the oldest of all goes
  EXPECT_EQ(pool.idleCount(), 3u);
  EXPECT_TRUE(pool.take(kAppA));
  EXPECT_FALSE(pool.take(kAppA));

  pool.dropOwner("b#2");
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_FALSE(pool.take(appB));

  UpstreamPool brief({.idle = std::chrono::milliseconds(0)});
  auto stale = connected();
  brief.keep(kAppA, std::move(stale.ours));
  EXPECT_FALSE(brief.take(kAppA));
}

}  // namespace
}  // namespace pb::proxy
