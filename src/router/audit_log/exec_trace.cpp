// SPDX-License-Identifier: Apache-2.0
#include "router/audit_log/exec_trace.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/fs.hpp"
#include "common/fs_beneath.hpp"
#include "common/text.hpp"

namespace pb {

namespace {

// A file that cannot be read yields the same empty list as an empty one, which readExecTrace takes
// to mean that this generation is absent. Lines that do not parse are dropped, and the lines
// around them are still kept.
std::vector<ExecTraceRecord> readGeneration(const std::string& path) {
  std::vector<ExecTraceRecord> lines;
  const std::string text = fs::readRegularNoFollow(path).value_or("");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed is still tried. `start` then becomes size + 1, which ends
    // the loop.
    if (end == std::string::npos) end = text.size();
    if (auto record = parseExecTraceRecord(
            text::trimSpace(std::string_view(text).substr(start, end - start)))) {
      lines.push_back(std::move(*record));
    }
    start = end + 1;
  }
  return lines;
}

std::string generations(uint64_t first, uint64_t last) {
  return first == last ? fmt::format("generation {}", first)
                       : fmt::format("generations {} to {}", first, last);
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", groupDigits(n), n == 1 ? one : many);
}

std::string lostText(std::string_view source, uint64_t first, uint64_t last, uint64_t records,
                     uint64_t folded) {
  return fmt::format("{} trace: {} no longer kept ({}, {})", source, generations(first, last),
                     plural(records, "record", "records"),
                     plural(folded, "folded exec", "folded execs"));
}

// What one source's two generations leave out: the generations before the
// older one, any between them, and what each folded.
void noteOmissions(std::string_view source, const GenerationSummary* old,
                   const GenerationSummary& current, std::vector<std::string>& omissions) {
  // An older generation without a header cannot say what came before it, so the current one's
  // header is used instead.
  const GenerationSummary& oldest = old && old->header ? *old : current;
  // Generations count from 1: an oldest header numbered 4 means that 1 to 3 are gone, and its
  // earlier counts are reported as their totals.
  if (oldest.header && oldest.header->generation > 1) {
    omissions.push_back(lostText(source, 1, oldest.header->generation - 1,
                                 oldest.header->earlierRecords, oldest.header->earlierFolded));
  }
  // Only a jump in the numbers is a gap: old 3 and current 4 are neighbours, while old 3 and
  // current 6 leave 4 to 5 missing.
  if (old && old->header && current.header &&
      old->header->generation + 1 < current.header->generation) {
    // The header counts are running totals. If old reports 100 earlier records and holds 40, 140
    // are accounted for; a current header reporting 200 leaves 60 for the gap.
    const auto keptRecords = old->header->earlierRecords + old->records;
    const auto keptFolded = old->header->earlierFolded + old->foldedExecs;
    // The subtraction is unsigned, so std::min holds it at 0 when the older generation accounts
    // for more than the current header reports; without it the count would wrap to a huge number.
    omissions.push_back(lostText(
        source, old->header->generation + 1, current.header->generation - 1,
        current.header->earlierRecords - std::min(keptRecords, current.header->earlierRecords),
        current.header->earlierFolded - std::min(keptFolded, current.header->earlierFolded)));
  }
  for (const GenerationSummary* summary : {old, &current}) {
    if (!summary) continue;
    const std::string which = summary->header
                                  ? fmt::format("generation {}", summary->header->generation)
                                  : "a generation";
    for (const FoldedExecs& f : summary->folded) {
      omissions.push_back(fmt::format(
          "{} trace: {} more {} of {}, {} of arguments, counted but not recorded one by one "
          "({} was full)",
          source, groupDigits(f.execs), f.execs == 1 ? "exec" : "execs", f.program,
          byteCount(f.argBytes), which));
    }
  }
}

}  // namespace

std::string groupDigits(uint64_t n) {
  std::string digits = std::to_string(n);
  // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567 and
  // then 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string byteCount(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20)) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024) return fmt::format("{} KiB", bytes >> 10);
  return plural(bytes, "byte", "bytes");
}

ExecTrace readExecTrace(const AppLayout& layout) {
  ExecTrace trace;
  std::vector<std::pair<timetext::TimePoint, ExecTraceRecord>> timed;
  for (const std::string_view source : kTraceSources) {
    const std::string path = layout.execTrace(source);
    // The older file is read first. Should the current file be moved to the old name between the
    // two reads, its lines are missed rather than returned twice.
    std::vector<ExecTraceRecord> old = readGeneration(path + kExecTraceOldSuffix);
    std::vector<ExecTraceRecord> current = readGeneration(path);
    if (old.empty() && current.empty()) continue;
    // Both summaries must be taken before the loop below, which moves the lines out of these
    // lists.
    const GenerationSummary oldSummary = summarizeGeneration(old);
    const GenerationSummary currentSummary = summarizeGeneration(current);
    noteOmissions(source, old.empty() ? nullptr : &oldSummary, currentSummary, trace.omissions);
    const GenerationSummary& oldest = old.empty() ? currentSummary : oldSummary;
    const bool lostEarlier =
        oldest.header && (oldest.header->earlierRecords > 0 || oldest.header->earlierFolded > 0);
    // Shared by both generations, so only the source's earliest kept line can set keptFrom.
    bool first = true;
    for (auto* lines : {&old, &current}) {
      for (auto& line : *lines) {
        // Headers are skipped before `first` is cleared, so a header's time never passes for that
        // of a kept line.
        if (line.kind == ExecTraceRecord::Kind::Generation) continue;
        const auto time = timetext::parseRfc3339(line.time);
        if (!time) continue;
        // An empty optional compares below any time, so the first such source sets the value and
        // later ones can only raise it. With sources kept from 10:00 and 10:20 the result is
        // 10:20, the point from which neither has lost lines.
        if (first && lostEarlier) trace.keptFrom = std::max(trace.keptFrom, time);
        first = false;
        timed.emplace_back(*time, std::move(line));
      }
    }
  }
  // Stability matters for equal times: they stay in source order, older generation first, and in
  // file order within each.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [time, line] : timed) trace.lines.push_back(std::move(line));
  return trace;
}

void prepareTraceDir(const AppLayout& layout) {
  (void)fs::ensureDirBeneath(layout.dir(), appdir::kTrace,
                             {.createMode = 0700, .chmod = 0700, .owner = 0});
}

}  // namespace pb
