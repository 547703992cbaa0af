// SPDX-License-Identifier: Apache-2.0
#pragma once
// Gives memory the process no longer uses back to the system. A load of
// thousands of connections leaves tens of megabytes free inside the
// allocator (spread over the arenas of the loop and worker threads, in pieces
// it would keep for ever). Looked at every few seconds on one event loop, it
// is returned once enough of what is resident is no longer allocated, and the
// resident size goes back to where it was before the load. What stays are the
// networking library's records of every socket once open, kept for reuse and
// bounded by the most sockets held at once.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>

namespace pb::http {

// Freed but resident memory below which nothing is returned: trimming costs
// page faults on the next load, so small amounts stay (but for what the threads
// ended by a renewal gave back).
inline constexpr size_t kKeepFreeBytes = 256 << 10;

// Starts looking on LOOP; for the life of the process. Before memory is
// returned, RENEW_THREADS replaces the threads that served the load: the
// blocks the allocator caches for each thread are freed only when it ends,
// and a few dozen of them scattered through the heap keep its pages resident.
void returnFreeMemoryFrom(boost::asio::io_context& loop, std::function<void()> renewThreads);

}  // namespace pb::http
