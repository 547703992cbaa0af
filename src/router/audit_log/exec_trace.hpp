// SPDX-License-Identifier: Apache-2.0
#pragma once
// The exec trace as the router reads it back from an app's trace directory:
// every source, both generations of each, and what is not in them.

#include <optional>
#include <string>
#include <vector>

#include "common/exec_trace_record.hpp"
#include "common/time_text.hpp"
#include "router/apps/app_layout.hpp"

namespace pb {

struct ExecTrace {
  // The exec and fold lines of every source, in time order.
  std::vector<ExecTraceRecord> lines;
  // Where a source's earlier generations are gone: the first line kept of
  // it. Nothing the trace would show before then can be held against it.
  std::optional<timetext::TimePoint> keptFrom;
  // What the lines do not hold, with counts: execs folded past a full
  // generation, generations rotated away or missing.
  std::vector<std::string> omissions;
};

ExecTrace readExecTrace(const AppLayout& layout);

// 1,234,567
std::string groupDigits(uint64_t n);
// "512 bytes", "3 KiB", "12 MiB": whole units, rounded down.
std::string byteCount(uint64_t bytes);

// Makes the app's trace directory root's alone before a traced start; it is
// bound nowhere into a sandbox. A failure leaves the start untraced, never
// stopped: the tracer then writes nothing.
void prepareTraceDir(const AppLayout& layout);

}  // namespace pb
