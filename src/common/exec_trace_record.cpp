// SPDX-License-Identifier: Apache-2.0
#include "common/exec_trace_record.hpp"

#include <algorithm>
#include <map>

namespace pb {

namespace {

// These keys are the line format that toJson writes and parseExecTraceRecord reads back, so a
// renamed key would no longer be found in lines already on disk. The keys for a generation, for
// folded execs and for execs not recorded also decide which kind of record a line is parsed as.
constexpr const char* kTime = "time";
constexpr const char* kPid = "pid";
constexpr const char* kPpid = "ppid";
constexpr const char* kUid = "uid";
constexpr const char* kExe = "exe";
constexpr const char* kPath = "path";
constexpr const char* kArgv = "argv";
constexpr const char* kCut = "argv_cut";
constexpr const char* kArgc = "argc";
constexpr const char* kBytes = "bytes";
constexpr const char* kRestSha256 = "rest_sha256";
constexpr const char* kFailed = "failed";
constexpr const char* kSource = "source";
constexpr const char* kSession = "session";
constexpr const char* kGeneration = "generation";
constexpr const char* kEarlierRecords = "earlier_records";
constexpr const char* kEarlierFolded = "earlier_folded";
constexpr const char* kFolded = "folded";
constexpr const char* kProgram = "program";
constexpr const char* kExecs = "execs";
constexpr const char* kArgBytes = "arg_bytes";
// Written before records were folded: execs let through uncounted by program.
constexpr const char* kNotRecorded = "not_recorded";

// Reads through a signed type so that a negative number becomes 0 instead of wrapping to a huge
// unsigned count.
uint64_t readCount(const json::Map& object, const char* key) {
  long long value = 0;
  json::read(object, key, value);
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

}  // namespace

bool isTraceSource(std::string_view source) {
  return source == kTraceSourceApp || source == kTraceSourceTerminal || source == kTraceSourceHost;
}

std::string execTraceFileName(std::string_view source) {
  return "exec-" + std::string(source) + ".log";
}

// Adds up all programs of this one record. summarizeGeneration compares these totals to find the
// latest fold line of a session.
uint64_t ExecTraceRecord::foldedExecs() const {
  uint64_t total = 0;
  for (const auto& f : folded) total += f.execs;
  return total;
}

ExecTraceRecord generationRecord(const std::string& time, std::string_view source,
                                 uint64_t generation, uint64_t earlierRecords,
                                 uint64_t earlierFolded) {
  return {.kind = ExecTraceRecord::Kind::Generation,
          .time = time,
          .source = std::string(source),
          .generation = generation,
          .earlierRecords = earlierRecords,
          .earlierFolded = earlierFolded};
}

// Splits the kept part of the area at its NULs, replacing whatever arguments the record had. A
// final NUL ends the last argument and adds no empty one: "ls\0-l\0" gives two arguments, while
// "ls\0\0-l\0" gives three, the middle one empty. Without a final NUL, the remainder becomes the
// last argument, possibly only its beginning.
void setArguments(ExecTraceRecord& record, std::string_view area, uint64_t fullBytes, uint64_t argc,
                  std::string restSha256) {
  const std::string_view kept = area.substr(0, kExecTraceArgBytes);
  record.argv.clear();
  size_t start = 0;
  while (start < kept.size()) {
    const size_t nul = kept.find('\0', start);
    const size_t end = nul == std::string_view::npos ? kept.size() : nul;
    record.argv.emplace_back(kept.substr(start, end - start));
    start = end + 1;
  }
  // The comparison uses the full length given by the caller, not the size of the area, so a caller
  // may pass just the first part of a long area. With 5000 bytes in full and 4096 kept, the record
  // is marked as cut.
  if (fullBytes > kept.size()) {
    record.cut = ArgumentCut{argc, fullBytes, std::move(restSha256)};
  } else {
    record.cut.reset();
  }
}

// Skips the first `from` arguments of the record and compares the others with `args` in order. An
// uncut record needs the same number of arguments and equal texts; a cut one is compared by its
// full argument count and by what was kept.
bool argumentsMatch(const ExecTraceRecord& record, size_t from,
                    const std::vector<std::string>& args) {
  const auto& kept = record.argv;
  if (!record.cut) {
    // The size test comes first because the unsigned subtraction would wrap if fewer than `from`
    // arguments were kept; equal lengths are then required before std::equal walks both ranges.
    return kept.size() >= from && kept.size() - from == args.size() &&
           std::equal(args.begin(), args.end(), kept.begin() + static_cast<long>(from));
  }
  // The count is taken from the cut's argc, as argv holds only the kept arguments. With argc 10
  // and `from` 1, `args` must have 9 entries.
  if (record.cut->argc != from + args.size() || kept.size() < from) return false;
  for (size_t i = from; i < kept.size(); ++i) {
    const std::string& theirs = args[i - from];
    // The last kept argument may be cut short.
    if (i + 1 == kept.size() ? !theirs.starts_with(kept[i]) : theirs != kept[i]) return false;
  }
  return true;
}

// Writes the fields shared by all kinds first, then only those of the record's own kind. A session
// of 0 is left out, and so are an absent cut and an empty failure text.
json::Ordered toJson(const ExecTraceRecord& record) {
  json::Ordered o;
  o[kTime] = record.time;
  o[kSource] = record.source;
  if (record.session > 0) o[kSession] = record.session;
  switch (record.kind) {
    case ExecTraceRecord::Kind::Generation:
      o[kGeneration] = record.generation;
      o[kEarlierRecords] = record.earlierRecords;
      o[kEarlierFolded] = record.earlierFolded;
      return o;
    case ExecTraceRecord::Kind::Folded: {
      json::Ordered list = json::Ordered::array();
      for (const auto& f : record.folded) {
        json::Ordered item;
        item[kProgram] = f.program;
        item[kExecs] = f.execs;
        item[kArgBytes] = f.argBytes;
        list.push_back(std::move(item));
      }
      o[kFolded] = std::move(list);
      return o;
    }
    case ExecTraceRecord::Kind::Exec:
      break;
  }
  o[kPid] = record.pid;
  o[kPpid] = record.ppid;
  o[kUid] = record.uid;
  if (record.exe.empty()) {
    o[kExe] = nullptr;
  } else {
    o[kExe] = record.exe;
  }
  o[kPath] = record.path;
  o[kArgv] = record.argv;
  if (record.cut) {
    json::Ordered cut;
    cut[kArgc] = record.cut->argc;
    cut[kBytes] = record.cut->bytes;
    cut[kRestSha256] = record.cut->restSha256;
    o[kCut] = std::move(cut);
  }
  if (!record.failed.empty()) o[kFailed] = record.failed;
  return o;
}

std::string encodeExecTraceRecord(const ExecTraceRecord& record) {
  return json::compact(toJson(record));
}

// The kind follows from the keys present, tested in a fixed order: generation, folded, the older
// count, and otherwise an exec. A line without a time or with an unknown source is refused
// whatever its kind.
std::optional<ExecTraceRecord> parseExecTraceRecord(std::string_view line) {
  const auto doc = json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  ExecTraceRecord record;
  json::read(*doc, kTime, record.time);
  if (record.time.empty()) return std::nullopt;
  // Lines written before sources were told apart are all the app's.
  json::read(*doc, kSource, record.source);
  if (!isTraceSource(record.source)) return std::nullopt;
  json::read(*doc, kSession, record.session);
  if (const auto* generation = json::findKey(*doc, kGeneration)) {
    // A generation number that is negative or not an integer rejects the whole line, rather than
    // letting it pass as an exec.
    if (!generation->is_number_unsigned()) return std::nullopt;
    record.kind = ExecTraceRecord::Kind::Generation;
    record.generation = generation->get<uint64_t>();
    record.earlierRecords = readCount(*doc, kEarlierRecords);
    record.earlierFolded = readCount(*doc, kEarlierFolded);
    return record;
  }
  if (const auto* folded = json::findKey(*doc, kFolded); folded && folded->is_array()) {
    record.kind = ExecTraceRecord::Kind::Folded;
    for (const auto& item : *folded) {
      if (!item.is_object()) continue;
      FoldedExecs f;
      json::read(item, kProgram, f.program);
      f.execs = readCount(item, kExecs);
      f.argBytes = readCount(item, kArgBytes);
      record.folded.push_back(std::move(f));
    }
    return record;
  }
  // An older count becomes a fold with a single entry under the name for other programs. Its
  // argument bytes are set to 0 because only the count is read from such a line.
  if (const uint64_t count = readCount(*doc, kNotRecorded); count > 0) {
    record.kind = ExecTraceRecord::Kind::Folded;
    record.folded.push_back({std::string(kFoldOtherPrograms), count, 0});
    return record;
  }
  json::read(*doc, kPid, record.pid);
  json::read(*doc, kPpid, record.ppid);
  json::read(*doc, kUid, record.uid);
  json::read(*doc, kExe, record.exe);
  json::read(*doc, kPath, record.path);
  json::read(*doc, kArgv, record.argv);
  json::read(*doc, kFailed, record.failed);
  if (const auto* cut = json::findKey(*doc, kCut); cut && cut->is_object()) {
    ArgumentCut c;
    c.argc = readCount(*cut, kArgc);
    c.bytes = readCount(*cut, kBytes);
    json::read(*cut, kRestSha256, c.restSha256);
    record.cut = std::move(c);
  }
  return record;
}

}  // namespace pb

namespace pb {

// Works in two steps: it first picks one fold line per session while counting execs and taking the
// first header, then adds the chosen folds up per program. Adding every fold line would count the
// same execs repeatedly, since each line includes those before it.
GenerationSummary summarizeGeneration(const std::vector<ExecTraceRecord>& lines) {
  GenerationSummary summary;
  // A session's fold lines are running totals: its last one counts.
  std::map<long long, const ExecTraceRecord*> lastFold;
  for (const auto& line : lines) {
    switch (line.kind) {
      case ExecTraceRecord::Kind::Generation:
        if (!summary.header) summary.header = line;
        break;
      case ExecTraceRecord::Kind::Folded: {
        // The reference is to the map's own slot, which starts as null for a new session, so the
        // assignment below updates the map. The pointers lead into `lines`, which outlives them.
        const ExecTraceRecord*& last = lastFold[line.session];
        // Totals of 3 and then 5 in one session leave 5, not 8. On a tie the later line wins, and
        // a smaller total never replaces a larger one.
        if (!last || line.foldedExecs() >= last->foldedExecs()) last = &line;
        break;
      }
      case ExecTraceRecord::Kind::Exec:
        ++summary.records;
        break;
    }
  }
  std::map<std::string, FoldedExecs> byProgram;
  // Different sessions do add up: 5 execs of a program in one and 2 in another make 7.
  for (const auto& [session, fold] : lastFold) {
    for (const auto& f : fold->folded) {
      FoldedExecs& sum = byProgram[f.program];
      sum.program = f.program;
      sum.execs += f.execs;
      sum.argBytes += f.argBytes;
      summary.foldedExecs += f.execs;
      summary.foldedArgBytes += f.argBytes;
    }
  }
  // The map yields programs in name order, and the stable sort keeps that order among equal
  // counts, so the result does not depend on the order of the lines.
  for (auto& [program, f] : byProgram) summary.folded.push_back(std::move(f));
  std::stable_sort(summary.folded.begin(), summary.folded.end(),
                   [](const FoldedExecs& a, const FoldedExecs& b) { return a.execs > b.execs; });
  return summary;
}

}  // namespace pb
