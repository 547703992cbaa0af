// SPDX-License-Identifier: Apache-2.0
#pragma once
// The app's audit log: the router's start records, and the two shapes in
// which the router reads the log back (every line for the audit-log API,
// well-formed records for reports and the assessment).

#include <optional>
#include <string>
#include <vector>

#include "common/json_wire.hpp"

namespace pb {

struct StartAudit {
  std::string appID;
  std::string command;
  std::string launcher;  // "ip" or "host-native"
  std::vector<std::string> args;
  std::vector<std::string> caps;
  std::vector<std::string> perms;
};

// Best effort: appends one compact JSON line to the audit log in `dataDir`
// unless that entry is a link or not a regular file, and gives the opened
// file to `uid` (when > 0) so the app's shim can append to it.
void writeStartAudit(const std::string& dataDir, const StartAudit& start, int uid);

// The start record as written (keys in byte order), without its time.
json::Map startRecord(const StartAudit& start, const std::string& utcTime);

// One line as the audit-log API shows it.
struct AuditEntry {
  std::string app;
  std::string ts;
  std::string cmd;
  std::optional<std::vector<std::string>> args;
  std::string result;
  std::string reason;
  long long exit = 0;
  std::string raw;
};
AuditEntry parseAuditEntry(const std::string& app, const std::string& line);
json::Ordered toJson(const AuditEntry& entry);

// One well-formed record as reports and the assessment see it.
struct AuditRec {
  std::string ts;
  std::string cmd;
  std::vector<std::string> args;
  std::string result;
  std::string reason;
  long long exit = 0;
  std::string type;
  std::vector<std::string> caps;
  std::vector<std::string> perms;
  std::optional<long long> testedLevel;
};
// nullopt for a line that does not decode strictly into the shape.
std::optional<AuditRec> parseAuditRec(const std::string& line);
json::Ordered toJson(const AuditRec& rec);

// Lines of both generations, oldest first: at most `oldPieces` pieces of the
// .old file, then at most `currentPieces` of the current one; trimmed, empty
// lines skipped.
std::vector<std::string> readAuditLines(const std::string& dataDir, size_t oldPieces,
                                        size_t currentPieces);

}  // namespace pb
