// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where the exec trace and the audit log disagree. The trace is written from
// outside the sandbox, from what the kernel ran, and cannot be touched by
// the app; the audit log is written by the shim as the app's user and can.
// Only execs that ran count, each with the kernel's copy of its program and
// arguments. The disagreements, each told as one plain text:
//  - an intercepted command that ran in a sandbox without a matching shim
//    record: started some other way (an applet, the real program by its
//    path, a binary of the app's own, a memfd), or through the shim with its
//    record removed;
//  - a shim record with no exec behind it: written or copied by the app;
//  - (audit_watch) a log that shrank, vanished or was replaced.
// Every exec says who started it: the app, the operator in a debug terminal
// or the app's run on the host. Shim records of the operator's commands are
// the terminal's, told apart and never held against the app; a bypass is one
// whoever started it in a sandbox, and says who did. A run on the host has
// no shim to go around: its intercepted commands are listed as what it ran.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/exec_trace_record.hpp"
#include "common/time_text.hpp"
#include "router/audit_log/audit_log.hpp"

namespace pb {

struct DivergenceRules {
  std::set<std::string> intercepted;  // the names the shim stands in for
  std::string shimProgram = "/usr/lib/pb-shim/pb-shim";
  std::string realDir = "/usr/lib/pb-shim/real";
  // Shim runs before this are not expected in the audit log any more: it
  // was cleared then, or its older records were rotated away.
  std::optional<timetext::TimePoint> recordsKeptFrom;
  // Shim records before this have no trace left to be held against: a
  // source's earlier generations are gone.
  std::optional<timetext::TimePoint> traceKeptFrom;
};

// A shim record and the exec of the shim that wrote it lie at most this far apart.
inline constexpr auto kMatchWindow = std::chrono::seconds(5);

struct Divergence {
  std::vector<std::string> found;
  // The shim records of commands typed in a debug terminal: one text each,
  // and where each stands among the records.
  std::vector<std::string> terminal;
  std::vector<size_t> terminalRecords;
  // The intercepted commands a run on the host ran.
  std::vector<std::string> host;
};

// `trace`: exec and fold lines in time order.
Divergence findDivergence(const std::vector<ExecTraceRecord>& trace,
                          const std::vector<AuditRec>& records, const DivergenceRules& rules);

}  // namespace pb
