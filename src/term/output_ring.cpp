// SPDX-License-Identifier: Apache-2.0
#include "term/output_ring.hpp"

#include <algorithm>

namespace pb::term {

void OutputRing::append(std::string_view bytes) {
  if (capacity_ == 0 || bytes.empty()) return;
  if (bytes.size() >= capacity_) {
    // Only the tail can be kept: it replaces everything.
    dropped_ = dropped_ || size_ > 0 || bytes.size() > capacity_;
    buffer_.assign(bytes.substr(bytes.size() - capacity_));
    start_ = 0;
    size_ = capacity_;
    return;
  }
  // Reserved whole at once, the buffer is never copied to grow; its pages
  // are only taken in as they are written.
  if (buffer_.capacity() < capacity_) buffer_.reserve(capacity_);
  if (buffer_.size() < capacity_) {
    const size_t room = capacity_ - buffer_.size();
    const size_t n = std::min(room, bytes.size());
    buffer_.append(bytes.substr(0, n));
    size_ += n;
    bytes.remove_prefix(n);
    if (bytes.empty()) return;
  }
  // Full: each new byte takes the place of the oldest one.
  dropped_ = true;
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), capacity_ - start_);
    buffer_.replace(start_, n, bytes.substr(0, n));
    start_ = (start_ + n) % capacity_;
    bytes.remove_prefix(n);
  }
}

std::string OutputRing::replay() const {
  // Oldest part first: from start_ to the end of the buffer, then the front.
  std::string out;
  out.reserve(size_);
  out.append(buffer_, start_, std::string::npos);
  out.append(buffer_, 0, start_);
  if (!dropped_) return out;
  const size_t lineEnd = out.find('\n');
  if (lineEnd != std::string::npos) out.erase(0, lineEnd + 1);
  return out;
}

}  // namespace pb::term
