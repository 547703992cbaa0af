// SPDX-License-Identifier: Apache-2.0
#include "router/http/log_writer.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/log.hpp"

namespace pb::http {

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

size_t LogWriter::write(std::string_view chunk) const {
  std::string_view text = chunk;
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  PB_LOG("[{}] {}", tag_, text);
  return chunk.size();
}

void pumpToLog(int fd, const LogWriter& writer) {
  char buffer[32768];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    writer.write(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

}  // namespace pb::http
