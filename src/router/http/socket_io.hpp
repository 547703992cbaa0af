// SPDX-License-Identifier: Apache-2.0
#pragma once
// Plain socket work: dialling with a time limit, and moving a body from one
// descriptor to a socket in the kernel.

#include <signal.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <span>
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

// Moves exactly BYTES from the socket FROM to the socket TO through a pipe,
// so they are never copied through this process; either socket may be in
// blocking or non-blocking mode. Fails when FROM ends or fails before BYTES
// arrived, when TO can no longer be written, or when either side makes no
// progress for TIMEOUT.
Status spliceExactly(int from, int to, uint64_t bytes, std::chrono::milliseconds timeout);

// One send of PIECES that does not wait and raises no SIGPIPE: the bytes the
// socket took, or -1 with errno set (EAGAIN when it takes none now). An
// event loop writes this way first: most answers go out whole at once, and
// the exchange then goes on without a trip through the loop.
ssize_t sendSome(int fd, std::span<const iovec> pieces);

// splice() writes to a socket without MSG_NOSIGNAL: a write to a peer that
// is gone raises SIGPIPE, whose default ends the whole router. While one of
// these lives the signal is held back for this thread, and one raised
// meanwhile is taken before it is let through again.
class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t before_{};
};

}  // namespace pb::http
