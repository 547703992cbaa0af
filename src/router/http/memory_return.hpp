#pragma once
// Gives memory the process no longer uses back to the system. A load of
// thousands of connections leaves tens of megabytes free inside the
// allocator (spread over the arenas of the loop and worker threads, in pieces
// it would keep for ever); looked at every few seconds on one event loop and
// returned once there is enough of it, the resident size goes back to where
// it was before the load.

#include <boost/asio/io_context.hpp>
#include <cstddef>

namespace pb::http {

// Free memory kept inside the allocator below which nothing is returned:
// trimming costs page faults on the next load, so small amounts stay.
inline constexpr size_t kKeepFreeBytes = 4 << 20;

// Starts looking on LOOP; for the life of the process.
void returnFreeMemoryFrom(boost::asio::io_context& loop);

}  // namespace pb::http
