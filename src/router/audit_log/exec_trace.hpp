#pragma once
// The exec trace as the router reads it back from an app's trace directory.

#include <cstddef>
#include <string>
#include <vector>

#include "common/exec_trace_record.hpp"
#include "router/apps/app_layout.hpp"

namespace pb {

// Both generations of `traceFile`, at most `pieces` of each, oldest first,
// as the audit log is read.
std::vector<ExecTraceRecord> readExecTrace(const std::string& traceFile, size_t pieces);

// Makes the app's trace directory root's alone before a traced start; it is
// bound nowhere into a sandbox. A failure leaves the start untraced, never
// stopped: the tracer then writes nothing.
void prepareTraceDir(const AppLayout& layout);

}  // namespace pb
