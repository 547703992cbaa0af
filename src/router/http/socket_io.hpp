#pragma once
// Plain socket work of the reverse proxy: dialling the upstream with a time
// limit, moving a body from one socket to another in the kernel, and splicing
// an upgraded connection to it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace pb::http {

// A TCP connection to the first address of HOST that answers within TIMEOUT,
// in blocking mode with Nagle's delay off (a request goes out as a head and
// then its body); errors read "dial tcp host:port: …". An address is used
// as it is; only a name is looked up.
Result<UniqueFd> connectWithTimeout(const std::string& host, uint16_t port,
                                    std::chrono::milliseconds timeout);

// Sends all of DATA; false when the peer is gone.
bool writeAllFd(int fd, std::string_view data);

// Moves exactly BYTES from the socket FROM to the socket TO through a pipe,
// so they are never copied through this process; either socket may be in
// blocking or non-blocking mode. Fails when FROM ends or fails before BYTES
// arrived, or when TO can no longer be written.
Status spliceExactly(int from, int to, uint64_t bytes);

// Copies bytes both ways until both directions have ended.
void pumpBothWays(int client, int upstream);

}  // namespace pb::http
