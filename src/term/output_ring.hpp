// SPDX-License-Identifier: Apache-2.0
#pragma once
// The last bytes a terminal's command wrote, kept while nobody may be
// watching so that a browser that comes back can be shown them again. The
// oldest bytes go first once the ring is full; the command is never made to
// wait for it.

#include <cstddef>
#include <string>
#include <string_view>

namespace pb::term {

class OutputRing {
 public:
  explicit OutputRing(size_t capacity) : capacity_(capacity) {}

  void append(std::string_view bytes);

  // What the ring holds, oldest first. Once bytes were dropped it starts
  // after the first line end it holds: the cut may have fallen inside a
  // line, a character or an escape sequence, and none of those may be
  // shown half. A ring without any line end is returned whole.
  std::string replay() const;

  bool empty() const { return size_ == 0; }

 private:
  size_t capacity_;
  std::string buffer_;  // grows to capacity_, then is overwritten in a circle
  size_t start_ = 0;    // where the oldest byte is
  size_t size_ = 0;
  bool dropped_ = false;
};

}  // namespace pb::term
