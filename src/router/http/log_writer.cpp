// SPDX-License-Identifier: Apache-2.0
#include "router/http/log_writer.hpp"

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
  // The untrimmed size is returned, so a caller comparing it with what it passed in sees the whole
  // chunk taken, even when trimming left nothing to log.
  return chunk.size();
}

}  // namespace pb::http
