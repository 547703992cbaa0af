#pragma once
// Plain socket work of the reverse proxy: dialling the upstream with a time
// limit, and splicing an upgraded connection to it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace pb::http {

// A blocking TCP connection to the first address of HOST that answers within
// TIMEOUT; errors read "dial tcp host:port: …".
Result<UniqueFd> connectWithTimeout(const std::string& host, uint16_t port,
                                    std::chrono::milliseconds timeout);

// Sends all of DATA; false when the peer is gone.
bool writeAllFd(int fd, std::string_view data);

// Copies bytes both ways until both directions have ended.
void pumpBothWays(int client, int upstream);

}  // namespace pb::http
