#pragma once
// The exec trace as the router reads it back from an app's trace directory.

#include <cstddef>
#include <string>
#include <vector>

#include "common/exec_trace_record.hpp"

namespace pb {

// Both generations of `traceFile`, at most `pieces` of each, oldest first,
// as the audit log is read.
std::vector<ExecTraceRecord> readExecTrace(const std::string& traceFile, size_t pieces);

}  // namespace pb
