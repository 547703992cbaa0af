// SPDX-License-Identifier: Apache-2.0
#include "router/terminal/server_launch.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/process_runner.hpp"
#include "common/unique_fd.hpp"
#include "router/http/log_writer.hpp"
#include "router/http/socket_io.hpp"
#include "router/sys/watches.hpp"

namespace pb {

namespace {

// What is kept of the output for the error text; the log gets all of it.
constexpr size_t kKeptOutput = 4096;
// Bounds both waits of one launch round, the connection attempt and the poll, so the deadline is
// looked at again about every 40 ms at the latest.
constexpr auto kPollStep = std::chrono::milliseconds(20);

// Leading blank lines and indentation are skipped first: "\n  bind failed\r\nmore" gives "bind
// failed". Text of nothing but whitespace gives "", which makes the launch report the exit status
// instead.
std::string firstLine(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  const size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class OutputReader {
 public:
  OutputReader(UniqueFd fd, std::string tag) : fd_(std::move(fd)), writer_(std::move(tag)) {}

  int fd() const { return fd_.get(); }

  enum class Read { Data, Nothing, End };

  // Reads what is there now.
  Read readSome() {
    char buffer[8192];
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    // An interrupted or empty read leaves the pipe open for another try; another error counts as
    // the end, so the launch loop stops watching the pipe.
    if (n < 0) return errno == EINTR || errno == EAGAIN ? Read::Nothing : Read::End;
    if (n == 0) return Read::End;
    const std::string_view chunk(buffer, static_cast<size_t>(n));
    writer_.write(chunk);
    // The kept text stops at exactly the limit: with 4000 bytes held, a 200-byte chunk adds its
    // first 96.
    if (kept_.size() < kKeptOutput) kept_.append(chunk.substr(0, kKeptOutput - kept_.size()));
    return Read::Data;
  }

  // Everything the ended process left in the pipe.
  void drain() {
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    // Non-blocking, because a child of the ended server may still hold the write end, and a
    // blocking read would then wait on that child. An empty pipe stops the loop just as its end
    // does.
    while (readSome() == Read::Data) {
    }
  }

  // From here on the watch loop logs what comes.
  void handOver() && {
    // The pipe needs a reader as long as the server runs, or its writes would fill the pipe or
    // fail. Descriptor and log writer both move out, so the reader is of no use afterwards.
    Watches::unowned().output(std::move(fd_), [writer = std::move(writer_)](
                                                  std::string_view chunk) { writer.write(chunk); });
  }

  const std::string& kept() const { return kept_; }

 private:
  UniqueFd fd_;
  http::LogWriter writer_;
  std::string kept_;
};

}  // namespace

bool loopbackPortFree(int port) {
  const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return true;  // the server will say what is wrong
  const int on = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Just EADDRINUSE means taken; after another bind error the port counts as free and the server
  // reports the trouble itself.
  return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
         errno != EADDRINUSE;
}

Result<pid_t> launchTerminalServer(const Command& command, const std::string& tag, int port,
                                   std::chrono::milliseconds patience) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  auto pid = spawnProcess(command, writeEnd.get());
  // The router's own copy of the write end has to go, or the pipe would never show its end after
  // the server exits.
  writeEnd.reset();
  if (!pid) return std::unexpected(pid.error());
  OutputReader output(std::move(readEnd), tag);
  // Readable once the server has ended; without it, the end shows as the
  // end of its output.
  const UniqueFd handle = processHandle(*pid);

  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool outputOpen = true;
  while (std::chrono::steady_clock::now() < deadline) {
    // Whatever listens on the port satisfies this, so the port has to be free before the launch;
    // loopbackPortFree tells.
    if (http::connectWithTimeout("127.0.0.1", static_cast<uint16_t>(port), kPollStep)) {
      std::move(output).handOver();
      return *pid;
    }
    // poll skips a negative descriptor. Without the -1, a pipe at its end would be ready at once
    // in each round and the loop would spin.
    pollfd watched[] = {{.fd = outputOpen ? output.fd() : -1, .events = POLLIN, .revents = 0},
                        {.fd = handle.get(), .events = POLLIN, .revents = 0}};
    if (::poll(watched, 2, static_cast<int>(kPollStep.count())) < 0 && errno != EINTR) break;
    if (watched[0].revents != 0) outputOpen = output.readSome() != OutputReader::Read::End;
    // With a handle, the end of the output alone proves nothing, since a running server may close
    // its output.
    if (watched[1].revents != 0 || (!handle && !outputOpen)) {
      output.drain();
      const int status = waitForExit(*pid);
      const std::string said = firstLine(output.kept());
      return fail(said.empty() ? waitStatusText(status) : said);
    }
  }
  // Reached when patience runs out or poll fails: the server is left running and its pid returned,
  // with no sign that it is not listening yet.
  std::move(output).handOver();
  return *pid;
}

}  // namespace pb
