// SPDX-License-Identifier: Apache-2.0
#include "router/http/memory_return.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <utility>

namespace pb::http {

namespace {

constexpr std::chrono::seconds kLookEvery{2};

// Resident memory that is no file's: the heap, the arenas, the stacks.
size_t residentAnonymousBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  unsigned long size = 0, resident = 0, shared = 0;
  const int got = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared);
  std::fclose(statm);
  if (got != 3 || resident < shared) return 0;
  return (resident - shared) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

struct Watch {
  Watch(boost::asio::io_context& loop, std::function<void()> renew)
      : timer(loop), renewThreads(std::move(renew)) {}
  boost::asio::steady_timer timer;
  std::function<void()> renewThreads;
  size_t lastInUse = 0;
  bool renewed = false;  // the threads were renewed at the last look
  // The least seen of resident memory beyond what is allocated: stacks and
  // the allocator's own books, which no trim gives back.
  size_t leastOverhead = std::numeric_limits<size_t>::max();
};

void lookAgain(Watch& watch) {
  watch.timer.expires_after(kLookEvery);
  watch.timer.async_wait([&watch](const boost::system::error_code& ec) {
    if (ec) return;
    const size_t inUse = ::mallinfo2().uordblks;
    const size_t resident = residentAnonymousBytes();
    const size_t overhead = resident > inUse ? resident - inUse : 0;
    watch.leastOverhead = std::min(watch.leastOverhead, overhead);
    // Freed memory still resident: what a load left behind. After a renewal,
    // also the little the ended threads had cached: it lies scattered among
    // blocks that stay, and no later load may come to reuse it.
    if (watch.renewed || overhead - watch.leastOverhead >= kKeepFreeBytes) ::malloc_trim(0);
    // Much was freed since the last look (connections closed): part of it is
    // cached for the threads that freed it, out of the trim's reach until they
    // end. Their successors start empty, and the next look returns the rest.
    watch.renewed = watch.lastInUse >= inUse + kKeepFreeBytes;
    if (watch.renewed) watch.renewThreads();
    watch.lastInUse = inUse;
    lookAgain(watch);
  });
}

}  // namespace

void returnFreeMemoryFrom(boost::asio::io_context& loop, std::function<void()> renewThreads) {
  // Never destroyed, like the loops it runs on.
  lookAgain(*new Watch(loop, std::move(renewThreads)));
}

}  // namespace pb::http
