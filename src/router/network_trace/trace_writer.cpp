// SPDX-License-Identifier: Apache-2.0
#include "router/network_trace/trace_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/error.hpp"

namespace pb {

// Turns records into lines of a trace file while keeping floods small. Each added record is
// counted under its key, then either goes through a token budget or is summed into a fold, and due
// folds are written in the same call. There is no timer or lock here: a due fold waits for the
// next call, and callers must not overlap.
NetworkTraceWriter::NetworkTraceWriter(std::string path, NetworkTraceBounds bounds)
    : path_(std::move(path)), bounds_(bounds), tokens_(bounds.burst) {}

NetworkTraceWriter::Key NetworkTraceWriter::keyOf(const NetworkTraceRecord& r) {
  return {r.kind, r.source, destinationOf(r), r.protocol, r.port, r.queryType};
}

// A token bucket: the first call finds it full at burst, later ones add perSecond for each second
// passed, capped at burst. With the defaults, half a second after running dry gives 100 tokens.
bool NetworkTraceWriter::admit(Clock::time_point now) {
  if (refilled_ != Clock::time_point{}) {
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min(bounds_.burst, tokens_ + seconds * bounds_.perSecond);
  }
  refilled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void NetworkTraceWriter::writeAdmitted(const NetworkTraceRecord& record, Clock::time_point now) {
  if (!admit(now)) {
    ++notRecorded_;
    return;
  }
  // The pending count goes first, so the gap stands before the line that ends it; both share one
  // token.
  if (notRecorded_ > 0) {
    append(encodeNetworkTraceRecord({.time = record.time,
                                     .kind = std::string(kNetKindNotRecorded),
                                     .notRecorded = notRecorded_}));
    notRecorded_ = 0;
  }
  append(encodeNetworkTraceRecord(record));
}

void NetworkTraceWriter::add(const NetworkTraceRecord& record, Clock::time_point now) {
  const Key key = keyOf(record);
  auto seen = seen_.find(key);
  if (seen == seen_.end() && seen_.size() < bounds_.destinations) {
    seen = seen_.emplace(key, 0).first;
  }
  // A key that found no room in seen_ skips the increment and is never folded. With perDestination
  // 32, the 33rd record of a known key opens a fold.
  if (seen == seen_.end() || ++seen->second <= bounds_.perDestination) {
    writeAdmitted(record, now);
  } else if (auto fold = folds_.find(key); fold == folds_.end()) {
    NetworkTraceRecord sum = record;
    sum.folded = 1;
    sum.end = record.end.empty() ? record.time : record.end;
    folds_.emplace(key, Fold{std::move(sum), now});
  } else {
    NetworkTraceRecord& sum = fold->second.sum;
    ++sum.folded;
    sum.end = std::max(sum.end, record.end.empty() ? record.time : record.end);
    sum.bytesOut += record.bytesOut;
    sum.bytesIn += record.bytesIn;
    sum.packetsOut += record.packetsOut;
    sum.packetsIn += record.packetsIn;
    sum.answered = sum.answered || record.answered;
  }
  flush(now, record.time);
}

void NetworkTraceWriter::flush(Clock::time_point now, const std::string& time, bool all) {
  for (auto it = folds_.begin(); it != folds_.end();) {
    if (!all && now - it->second.since < bounds_.foldEvery) {
      ++it;
      continue;
    }
    // A fold is one line whatever it stands for: it is never counted away.
    append(encodeNetworkTraceRecord(it->second.sum));
    it = folds_.erase(it);
  }
  // admit spends a token, so it is asked only when a count is pending and all is false.
  if (notRecorded_ > 0 && (all || admit(now))) {
    append(encodeNetworkTraceRecord(
        {.time = time, .kind = std::string(kNetKindNotRecorded), .notRecorded = notRecorded_}));
    notRecorded_ = 0;
  }
}

void NetworkTraceWriter::mark(const NetworkTraceRecord& record, Clock::time_point now) {
  flush(now, record.time, true);
  append(encodeNetworkTraceRecord(record));
}

void NetworkTraceWriter::append(const std::string& line) {
  struct stat st {};
  // The size is checked before the write, so the last line may carry a file past rotateBytes.
  if (fd_ && ::fstat(fd_.get(), &st) == 0 &&
      static_cast<uint64_t>(st.st_size) > bounds_.rotateBytes) {
    const std::string old = path_ + kNetworkTraceOldSuffix;
    ::rename(path_.c_str(), old.c_str());
    fd_.reset();
  }
  if (!fd_) {
    // The directory is root's alone; still, nothing but our regular file is
    // ever written through.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_ && (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd_.reset();
  }
  // After a failed open the line is dropped, and the next append tries again.
  if (!fd_) return;
  const std::string out = line + "\n";
  bestEffort(::write(fd_.get(), out.data(), out.size()));
}

}  // namespace pb
