// SPDX-License-Identifier: Apache-2.0
#pragma once
// A one-line progress bar on a terminal, redrawn in place; nothing at all
// when the stream is not a terminal, so logs and pipes stay clean.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace pb::cli {

class ProgressBar {
 public:
  ProgressBar(std::ostream& out, bool enabled) : out_(out), enabled_(enabled) {}
  ~ProgressBar() { clear(); }

  void update(const std::string& label, uint64_t done, uint64_t total);
  // A phase without a measure (the router installing): a label and elapsed time.
  void phase(const std::string& label);
  void clear();

 private:
  std::ostream& out_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::chrono::steady_clock::time_point phaseStart_ = std::chrono::steady_clock::now();
};

// "12.3 MiB", "512 B".
std::string byteText(uint64_t bytes);

}  // namespace pb::cli
