// SPDX-License-Identifier: Apache-2.0
#include "router/http/socket_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "router/http/wire.hpp"

namespace pb::http {

namespace {

// What one splice call may move at most.
constexpr int kSplicePipeBytes = 1 << 20;

// The addresses to try: HOST itself when it is one, else what a lookup gives.
Result<std::vector<sockaddr_storage>> addressesOf(const std::string& host, uint16_t port) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return std::vector{address};
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return std::vector{address};
  }
  // The family stays unspecified, so a name may yield IPv4 and IPv6 entries alike; asking for
  // stream sockets keeps an address from being listed again for other socket types.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return failf("dial tcp {}: lookup: {}", joinHostPort(host, port), ::gai_strerror(rc));
  }
  std::vector<sockaddr_storage> out;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    // Bounds the copy below: an entry larger than the buffer is passed over.
    if (entry->ai_addrlen > sizeof address) continue;
    // The buffer is reused, so a 16-byte IPv4 entry after a 28-byte IPv6 one leaves old bytes
    // behind it. They do no harm because addressLength() tells connect() to read only the part its
    // family uses.
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

socklen_t addressLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Waits up to TIMEOUTMS until FD is ready for EVENTS; false when it failed,
// hung up or stayed silent instead.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  // poll() also returns above 0 for a bare error or hang-up, so the requested event itself is
  // checked. A peer that closed with data still unread shows POLLIN and counts as ready.
  return rc > 0 && (p.revents & events) != 0;
}

}  // namespace

// May take only part of PIECES; the caller goes on from the returned count. The const_cast is
// there because msghdr has no const form, and sendmsg() only reads the array.
ssize_t sendSome(int fd, std::span<const iovec> pieces) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces.data());
  message.msg_iovlen = pieces.size();
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

// Saves the thread's earlier mask in before_, which the destructor needs; the mask is per thread,
// so both must run on the same one.
SigpipeHeld::SigpipeHeld() {
  ::sigemptyset(&pipe_);
  ::sigaddset(&pipe_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
}

SigpipeHeld::~SigpipeHeld() {
  if (::sigismember(&before_, SIGPIPE)) return;  // held already: not ours to take
  const timespec none{};
  // The zero timeout makes this a poll that takes a pending SIGPIPE and stops when there is none.
  // It must come before the mask is restored, or the pending signal would be delivered at that
  // moment.
  while (::sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

Result<UniqueFd> connectWithTimeout(const std::string& host, uint16_t port,
                                    std::chrono::milliseconds timeout) {
  auto addresses = addressesOf(host, port);
  if (!addresses) return std::unexpected(addresses.error());
  std::string lastError = "no address";
  for (const auto& address : *addresses) {
    // Non-blocking, so that connect() returns at once with EINPROGRESS and the poll below sets the
    // time limit.
    UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(sysError("socket", errno));
    int rc =
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength(address));
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      // The full timeout applies to each address anew: with 5 s and two silent addresses, the call
      // fails after about 10 s.
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 0) {
        lastError = "i/o timeout";
        continue;
      }
      // Writable only means that the attempt is over, refused or not; SO_ERROR tells which.
      int soError = 0;
      socklen_t len = sizeof soError;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError != 0) {
        lastError = errnoText(soError);
        continue;
      }
      rc = 0;
    }
    if (rc != 0) {
      lastError = errnoText(errno);
      continue;
    }
    // Callers get a blocking socket, so the flag needed for the timed connect is taken off again.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return failf("dial tcp {}: connect: {}", joinHostPort(host, port), lastError);
}

Status spliceExactly(int from, int to, uint64_t bytes, std::chrono::milliseconds timeout) {
  // poll() takes an int and reads a negative value as "forever", hence the clamp: 3,000,000,000 ms
  // becomes INT_MAX.
  const int waitMs = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT_MAX));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(sysError("pipe", errno));
  // Named from the pipe's side: bytes enter at `in` and leave at `out`.
  const UniqueFd out(ends[0]), in(ends[1]);
  // Larger pieces mean fewer calls; the pipe keeps its default size when
  // the system allows no more.
  const int grown = ::fcntl(in.get(), F_SETPIPE_SZ, kSplicePipeBytes);
  const uint64_t capacity = grown > 0 ? static_cast<uint64_t>(grown) : 65536;
  const SigpipeHeld held;
  // The pipe is emptied before the next read, so what arrived goes on at
  // once even when the sender pauses.
  while (bytes > 0) {
    const ssize_t got = ::splice(from, nullptr, in.get(), nullptr, std::min(bytes, capacity),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got == 0) return fail("the sender ended early");
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return std::unexpected(sysError("read", errno));
      // The pipe is empty here, so EAGAIN means that the sender has nothing yet. Each wait starts
      // the timeout afresh: it limits silence, not the whole transfer.
      if (!waitFor(from, POLLIN, waitMs)) return fail("the sender failed or stalled");
      continue;
    }
    // Lowered before the write, so below `bytes > 0` means that more follows this piece. For
    // 100,000 bytes and a 65,536 capacity, a full first read leaves 34,464 and is sent with
    // SPLICE_F_MORE; the last piece goes without it, so the kernel does not hold back the tail.
    bytes -= static_cast<uint64_t>(got);
    for (auto left = static_cast<size_t>(got); left > 0;) {
      const ssize_t put =
          ::splice(out.get(), nullptr, to, nullptr, left,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (bytes > 0 ? SPLICE_F_MORE : 0));
      if (put > 0) {
        left -= static_cast<size_t>(put);
      } else if (put < 0 && errno == EAGAIN) {
        if (!waitFor(to, POLLOUT, waitMs)) return fail("the receiver is gone or stalled");
      } else if (put == 0 || errno != EINTR) {
        // A return of 0 sets no errno, so EPIPE is reported in its place. EINTR matches no branch
        // and simply tries again.
        return std::unexpected(sysError("write", put == 0 ? EPIPE : errno));
      }
    }
  }
  return {};
}

}  // namespace pb::http
