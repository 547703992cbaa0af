// SPDX-License-Identifier: Apache-2.0
#include "router/audit_log/tail_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs.hpp"

namespace pb {

namespace {

constexpr size_t kChunk = size_t{64} << 10;

bool readAt(int fd, std::string& buffer, off_t offset) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the file shrank while read
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> tailFile(const std::string& path, size_t n, size_t window) {
  auto fd = fs::openRegularNoFollow(path, O_RDONLY);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return {};
  const size_t size = static_cast<size_t>(st.st_size);

  // Chunks from the end backwards, until the n-th line feed from the end
  // (where the earliest wanted piece begins), the start of the file or the
  // window is reached.
  std::vector<std::string> chunks;
  size_t offset = size;
  size_t lineFeeds = 0;
  while (offset > 0 && lineFeeds < n && size - offset < window) {
    const size_t length = std::min({kChunk, offset, window - (size - offset)});
    offset -= length;
    std::string chunk(length, '\0');
    if (!readAt(fd->get(), chunk, static_cast<off_t>(offset))) return {};
    lineFeeds += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    chunks.push_back(std::move(chunk));
  }
  std::string text;
  text.reserve(size - offset);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) text += *it;
  chunks.clear();

  std::vector<std::string> pieces;
  size_t end = text.size();
  while (pieces.size() < n) {
    const size_t newline = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    // Without a line feed before it, the piece is whole only if the text
    // read begins at the start of the file.
    if (newline == std::string::npos && offset > 0) break;
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    pieces.push_back(text.substr(start, end - start));
    if (newline == std::string::npos) break;
    end = newline;
  }
  return {pieces.rbegin(), pieces.rend()};
}

size_t countTextLines(const std::string& path, size_t window) {
  auto fd = fs::openRegularNoFollow(path, O_RDONLY);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return 0;
  const size_t size = static_cast<size_t>(st.st_size);
  size_t offset = size - std::min(size, window);
  size_t lines = 0;
  bool text = false;  // the line so far holds more than white space
  std::string chunk;
  while (offset < size) {
    chunk.resize(std::min(kChunk, size - offset));
    if (!readAt(fd->get(), chunk, static_cast<off_t>(offset))) break;
    for (const char c : chunk) {
      if (c == '\n') {
        lines += text ? 1 : 0;
        text = false;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') {
        text = true;
      }
    }
    offset += chunk.size();
  }
  return lines + (text ? 1 : 0);
}

}  // namespace pb
