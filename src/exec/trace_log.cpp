// SPDX-License-Identifier: Apache-2.0
#include "exec/trace_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/time_text.hpp"

namespace pb::exec {

namespace {

// The directory is root's alone, but a file is still never followed through
// a link: whatever is there that is not a regular file is left alone.
UniqueFd openRegular(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

bool sameFile(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

uint64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<ExecTraceRecord> readRecords(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  std::vector<ExecTraceRecord> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto record = parseExecTraceRecord(std::string_view(text).substr(start, end - start))) {
      records.push_back(std::move(*record));
    }
    start = end + 1;
  }
  return records;
}

void writeLine(int fd, const ExecTraceRecord& record) {
  const std::string out = encodeExecTraceRecord(record) + "\n";
  bestEffort(::write(fd, out.data(), out.size()));
}

std::string now() { return timetext::localNano(timetext::now()); }

}  // namespace

TraceLog::TraceLog(std::string path, std::string source, long long session,
                   uint64_t generationBytes)
    : path_(std::move(path)),
      source_(std::move(source)),
      session_(session),
      generationBytes_(generationBytes) {
  openGeneration();
}

TraceLog::~TraceLog() { finish(now()); }

// Opens the current generation and holds it shared. A file that is empty
// gets its first line; one that is full, when no session writes it or the
// previous one, is moved aside and a new generation begins, numbered on,
// with what the ones before held.
void TraceLog::openGeneration() {
  const std::string old = path_ + kExecTraceOldSuffix;
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd = openRegular(path_, O_RDWR | O_APPEND | O_CREAT);
    if (!fd) return;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Another session writes it: it has its first line; join it.
      ::flock(fd.get(), LOCK_SH);
      if (!sameFile(fd.get(), path_)) continue;
      fd_ = std::move(fd);
      return;
    }
    // Moved aside by a session that started just before.
    if (!sameFile(fd.get(), path_)) continue;
    const uint64_t size = fileSize(fd.get());
    if (size == 0 || size >= generationBytes_) {
      UniqueFd previous = openRegular(old, O_RDONLY);
      const bool previousFree = !previous || ::flock(previous.get(), LOCK_EX | LOCK_NB) == 0;
      if (size == 0 || previousFree) {
        // What the generation being left held, or, for an empty file, the
        // previous one (a crash between the move and the first line).
        const int last = size == 0 ? previous.get() : fd.get();
        const GenerationSummary left =
            last >= 0 ? summarizeGeneration(readRecords(last)) : GenerationSummary{};
        uint64_t generation = 1, earlierRecords = 0, earlierFolded = 0;
        if (left.header) {
          generation = left.header->generation + 1;
          earlierRecords = left.header->earlierRecords + left.records;
          earlierFolded = left.header->earlierFolded + left.foldedExecs;
        }
        if (size > 0) {
          if (::rename(path_.c_str(), old.c_str()) != 0) return;
          fd = openRegular(path_, O_RDWR | O_APPEND | O_CREAT | O_EXCL);
          if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return;
        }
        writeLine(fd.get(),
                  generationRecord(now(), source_, generation, earlierRecords, earlierFolded));
      }
    }
    ::flock(fd.get(), LOCK_SH);  // converts: others may join now
    fd_ = std::move(fd);
    return;
  }
}

bool TraceLog::hasRoom() const { return fd_ && fileSize(fd_.get()) < generationBytes_; }

void TraceLog::write(const ExecTraceRecord& record) {
  const std::string line = encodeExecTraceRecord(record) + "\n";
  if (!fd_ || fileSize(fd_.get()) + line.size() > generationBytes_) {
    uint64_t argBytes = 0;
    for (const auto& arg : record.argv) argBytes += arg.size() + 1;
    fold(record.failed.empty() ? record.exe : std::string(kFoldFailed),
         record.cut ? record.cut->bytes : argBytes, record.time);
    return;
  }
  bestEffort(::write(fd_.get(), line.data(), line.size()));
}

void TraceLog::fold(const std::string& program, uint64_t argBytes, const std::string& time) {
  auto it = folded_.find(program);
  if (it == folded_.end()) {
    const std::string name =
        folded_.size() < kExecTraceFoldPrograms ? program : std::string(kFoldOtherPrograms);
    it = folded_.try_emplace(name, FoldedExecs{name, 0, 0}).first;
  }
  ++it->second.execs;
  it->second.argBytes += argBytes;
  ++foldedExecs_;
  // Running totals at 1, 2, 4, 8 … folded execs: a few lines however long
  // the flood, and a tracer that ends without finishing loses at most half.
  if ((foldedExecs_ & (foldedExecs_ - 1)) == 0) writeFoldLine(time);
}

void TraceLog::finish(const std::string& time) {
  if (foldedExecs_ != foldedWritten_) writeFoldLine(time);
}

void TraceLog::writeFoldLine(const std::string& time) {
  foldedWritten_ = foldedExecs_;
  if (!fd_) return;
  ExecTraceRecord line{
      .kind = ExecTraceRecord::Kind::Folded, .time = time, .source = source_, .session = session_};
  for (const auto& [program, f] : folded_) line.folded.push_back(f);
  writeLine(fd_.get(), line);
}

}  // namespace pb::exec
