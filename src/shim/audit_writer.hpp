// SPDX-License-Identifier: Apache-2.0
#pragma once
// The shim's command record and its append to the app's audit log.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pb::shim {

struct AuditEntry {
  std::string ts;
  std::string_view cmd;
  std::span<const std::string> args;
  std::string_view result;
  std::string_view reason;
  int exit = 0;
};

// The record as one compact JSON line, line feed included.
std::string auditLine(const AuditEntry& entry);

// Moves a regular file larger than the threshold to PATH.old, replacing the
// older generation. Errors are ignored: a failed rotation only means the next
// record lands in the big file.
void rotateIfLarge(const std::string& path);

// Rotates, then appends the record with one write. Returns the error text
// ("open PATH: reason") when the log could not be opened or written.
std::optional<std::string> writeAudit(const std::string& path, const AuditEntry& entry);

}  // namespace pb::shim
