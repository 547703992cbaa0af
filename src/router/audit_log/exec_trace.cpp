/*
 * Reads an exec trace back as parsed records, the .old file before the current one, and sets up
 * the directory that holds it.
 */
#include "router/audit_log/exec_trace.hpp"

#include "common/fs_beneath.hpp"
#include "common/text.hpp"
#include "router/audit_log/tail_file.hpp"

namespace pb {

std::vector<ExecTraceRecord> readExecTrace(const std::string& traceFile, size_t pieces) {
  std::vector<ExecTraceRecord> records;
  for (const std::string& path : {traceFile + kExecTraceOldSuffix, traceFile}) {
    for (const auto& piece : tailFile(path, pieces)) {
      // A piece that gives no record is skipped, so a file can yield fewer records than `pieces`.
      if (auto record = parseExecTraceRecord(text::trimSpace(piece))) {
        records.push_back(std::move(*record));
      }
    }
  }
  return records;
}

void prepareTraceDir(const AppLayout& layout) {
  (void)fs::ensureDirBeneath(layout.dir(), appdir::kTrace,
                             {.createMode = 0700, .chmod = 0700, .owner = 0});
}

}  // namespace pb
