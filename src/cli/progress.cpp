// SPDX-License-Identifier: Apache-2.0
#include "cli/progress.hpp"

#include <fmt/format.h>

namespace pb::cli {

namespace {
// Draws a single status line by returning to its start, erasing it and writing it again. update
// shows a measured bar and phase a label with elapsed seconds; both mark the line as drawn, which
// clear uses to know whether there is something to erase. A disabled bar writes nothing.
constexpr int kBarWidth = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
}  // namespace

// Units are powers of 1024: 1536 gives "1.5 KiB", and MiB is the largest unit.
std::string byteText(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", bytes / 1024.0);
  return fmt::format("{:.1f} MiB", bytes / (1024.0 * 1024.0));
}

void ProgressBar::update(const std::string& label, uint64_t done, uint64_t total) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first draw and the finished state skip the rate limit, so a fast transfer still shows
  // 100%.
  if (drawn_ && now - lastDraw_ < kRedrawEvery && done != total) return;
  lastDraw_ = now;
  const double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
  // Rounds down: 50 of 200 fills 7 of 30 cells and shows 25%. done must not exceed total, or the
  // count of blanks turns negative.
  const int filled = static_cast<int>(fraction * kBarWidth);
  out_ << fmt::format("\r\033[K{} [{}{}] {:3d}% {} / {}", label, std::string(filled, '#'),
                      std::string(kBarWidth - filled, ' '), static_cast<int>(fraction * 100),
                      byteText(done), byteText(total))
       << std::flush;
  drawn_ = true;
}

void ProgressBar::phase(const std::string& label) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The clock restarts on a fresh line or an empty label, so a change of label alone keeps the
  // time running.
  if (!drawn_ || label.empty()) phaseStart_ = now;
  const auto seconds = std::chrono::duration<double>(now - phaseStart_).count();
  out_ << fmt::format("\r\033[K{} ({:.0f} s)", label, seconds) << std::flush;
  drawn_ = true;
}

void ProgressBar::clear() {
  if (!enabled_ || !drawn_) return;
  out_ << "\r\033[K" << std::flush;
  drawn_ = false;
}

}  // namespace pb::cli
