// SPDX-License-Identifier: Apache-2.0
#pragma once
// The writing of one app's network trace by the router. Bounded like the
// exec trace: the file rotates with one previous generation, so an app never
// costs the router more than two files of disk. A flood of connections or
// queries to one destination is folded: past `perDestination` lines for it,
// further ones are summed into one line written every `foldEvery`, with the
// count of what it stands for. Lines beyond the rate budget (many
// destinations at once) are only counted, and the count written once
// recording resumes.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "common/network_trace_record.hpp"
#include "common/unique_fd.hpp"

namespace pb {

struct NetworkTraceBounds {
  size_t perDestination = 32;
  std::chrono::milliseconds foldEvery{10'000};
  // Destinations told apart for folding; beyond them, lines only meet the budget.
  size_t destinations = 4096;
  double perSecond = 200;
  double burst = 2000;
  uint64_t rotateBytes = kNetworkTraceRotateBytes;
};

class NetworkTraceWriter {
 public:
  using Clock = std::chrono::steady_clock;

  NetworkTraceWriter(std::string path, NetworkTraceBounds bounds);

  // Writes, folds or counts one query or connection.
  void add(const NetworkTraceRecord& record, Clock::time_point now);
  // A start or stop of the app: always written, after every fold and count
  // still pending, so what came before it is not placed after it.
  void mark(const NetworkTraceRecord& record, Clock::time_point now);
  // Writes the folds that are due (all of them with `all`) and a pending count.
  void flush(Clock::time_point now, const std::string& time, bool all = false);

 private:
  // What folding tells apart.
  using Key = std::tuple<std::string, std::string, std::string, std::string, int, std::string>;
  struct Fold {
    NetworkTraceRecord sum;
    Clock::time_point since;
  };
  static Key keyOf(const NetworkTraceRecord& record);
  bool admit(Clock::time_point now);
  void writeAdmitted(const NetworkTraceRecord& record, Clock::time_point now);
  void append(const std::string& line);

  std::string path_;
  NetworkTraceBounds bounds_;
  double tokens_;
  Clock::time_point refilled_{};
  uint64_t notRecorded_ = 0;
  std::map<Key, uint64_t> seen_;
  std::map<Key, Fold> folds_;
  UniqueFd fd_;
};

}  // namespace pb
