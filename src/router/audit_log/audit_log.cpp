// SPDX-License-Identifier: Apache-2.0
#include "router/audit_log/audit_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/audit_format.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "router/audit_log/tail_file.hpp"

namespace pb {

// Writes the router's start records to an app's audit log and turns the log's lines back into
// values. writeStartAudit appends what startRecord builds, one JSON object per line, and
// readAuditLines returns the lines of both generations. A line can then take one of two ways:
// parseAuditEntry accepts any text and keeps what it can, while parseAuditRec gives up the whole
// line when a known key does not fit. The toJson overloads turn either shape into ordered JSON.
json::Map startRecord(const StartAudit& start, const std::string& utcTime) {
  json::Map record;
  record[audit::kKeyApp] = start.appID;
  record[audit::kKeyArgs] = start.args;
  record[audit::kKeyCaps] = start.caps;
  record[audit::kKeyCmd] = start.command;
  record[audit::kKeyLauncher] = start.launcher;
  record[audit::kKeyName] = start.appID;
  record[audit::kKeyPerms] = json::listOrNull(start.perms);
  record[audit::kKeyReason] = "sandbox application start";
  record[audit::kKeyResult] = audit::kGranted;
  record[audit::kKeyTestedLevel] = 2;
  record[audit::kKeyTs] = utcTime;
  record[audit::kKeyType] = audit::kTypeStart;
  return record;
}

void writeStartAudit(const std::string& dataDir, const StartAudit& start, int uid) {
  auto fd = fs::openAppendNoFollow(dataDir + "/" + audit::kLogName, audit::kFileMode);
  if (!fd) return;
  // The line feed ends the record; readers split the log there, so without it the next append
  // would run into this line.
  const std::string line =
      json::compact(startRecord(start, timetext::utcSeconds(timetext::now()))) + "\n";
  (void)fs::writeAll(fd->get(), line);
  // Changes the owner through the open descriptor, so it applies to the file just written even if
  // the path names another by now. Only an interrupted call is repeated; any other error ends the
  // loop unreported.
  if (uid > 0) {
    while (::fchown(fd->get(), uid, uid) != 0 && errno == EINTR) {
    }
  }
}

AuditEntry parseAuditEntry(const std::string& app, const std::string& line) {
  AuditEntry entry;
  entry.app = app;
  const auto doc = json::parse(line);
  // Valid JSON that is not an object ends here too: the line [1,2] comes back with raw "[1,2]" and
  // result "unknown".
  if (!doc || !doc->is_object()) {
    entry.raw = text::trimSpace(line);
    entry.result = "unknown";
    return entry;
  }
  const auto str = [&](const char* key, std::string& out) {
    // A key that is missing or holds something other than a string leaves the field empty and does
    // not reject the line.
    if (auto it = doc->find(key); it != doc->end() && it->is_string()) out = it->get<std::string>();
  };
  str(audit::kKeyTs, entry.ts);
  str(audit::kKeyCmd, entry.cmd);
  str(audit::kKeyResult, entry.result);
  str(audit::kKeyReason, entry.reason);
  if (auto it = doc->find(audit::kKeyExit); it != doc->end() && it->is_number()) {
    // A fractional number loses its fraction: 2.9 becomes 2.
    entry.exit =
        it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
  }
  if (auto it = doc->find(audit::kKeyArgs); it != doc->end() && it->is_array()) {
    std::vector<std::string> args;
    for (const auto& a : *it) {
      // Elements that are not strings are skipped: ["a", 1, "b"] gives two arguments, "a" and "b".
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
    entry.args = std::move(args);
  }
  return entry;
}

json::Ordered toJson(const AuditEntry& e) {
  json::Ordered o;
  o["app"] = e.app;
  o[audit::kKeyTs] = e.ts;
  o[audit::kKeyCmd] = e.cmd;
  // Keeps a line without an argument array (null) apart from one whose array is empty ([]).
  o[audit::kKeyArgs] = e.args ? json::Ordered(*e.args) : json::Ordered(nullptr);
  o[audit::kKeyResult] = e.result;
  o[audit::kKeyReason] = e.reason;
  o[audit::kKeyExit] = e.exit;
  if (!e.raw.empty()) o["raw"] = e.raw;
  return o;
}

std::optional<AuditRec> parseAuditRec(const std::string& line) {
  const auto doc = json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  AuditRec rec;
  // A known key holding the wrong type drops the whole line.
  long long tested = 0;
  // All the reads run while this list is built, before the loop looks at the first result; a
  // single failed one is enough to drop the record.
  for (auto read : {json::readStrict(*doc, audit::kKeyTs, rec.ts),
                    json::readStrict(*doc, audit::kKeyCmd, rec.cmd),
                    json::readStrict(*doc, audit::kKeyArgs, rec.args),
                    json::readStrict(*doc, audit::kKeyResult, rec.result),
                    json::readStrict(*doc, audit::kKeyReason, rec.reason),
                    json::readStrict(*doc, audit::kKeyExit, rec.exit),
                    json::readStrict(*doc, audit::kKeyType, rec.type),
                    json::readStrict(*doc, audit::kKeyCaps, rec.caps),
                    json::readStrict(*doc, audit::kKeyPerms, rec.perms),
                    json::readStrict(*doc, audit::kKeyTestedLevel, tested)}) {
    if (!read) return std::nullopt;
  }
  // `tested` starts at 0, so its value cannot tell a written 0 from no value. The key is looked up
  // again, and the level is set only if it is there and not null.
  if (const json::Map* v = json::findKey(*doc, audit::kKeyTestedLevel); v && !v->is_null()) {
    rec.testedLevel = tested;
  }
  return rec;
}

json::Ordered toJson(const AuditRec& r) {
  json::Ordered o;
  o[audit::kKeyTs] = r.ts;
  o[audit::kKeyCmd] = r.cmd;
  o[audit::kKeyArgs] = json::listOrNull(r.args);
  o[audit::kKeyResult] = r.result;
  o[audit::kKeyReason] = r.reason;
  o[audit::kKeyExit] = r.exit;
  // From here on a field appears only if it has something to say. The level is tested as an
  // optional, so a 0 is still written.
  if (!r.type.empty()) o[audit::kKeyType] = r.type;
  if (!r.caps.empty()) o[audit::kKeyCaps] = r.caps;
  if (!r.perms.empty()) o[audit::kKeyPerms] = r.perms;
  if (r.testedLevel) o[audit::kKeyTestedLevel] = *r.testedLevel;
  return o;
}

std::vector<std::string> readAuditLines(const std::string& dataDir, size_t oldPieces,
                                        size_t currentPieces) {
  std::vector<std::string> lines;
  // Each generation has its own limit: pieces the .old file does not use up are not passed on to
  // the current one.
  for (const auto& [name, pieces] :
       {std::pair{std::string(audit::kLogName) + audit::kOldSuffix, oldPieces},
        std::pair{std::string(audit::kLogName), currentPieces}}) {
    // The limits count pieces, not lines. A file "a\nb\n" read with a limit of 2 gives "b" and the
    // empty piece after the last line feed, so one line remains.
    for (auto& piece : tailFile(dataDir + "/" + name, pieces)) {
      std::string line = text::trimSpace(piece);
      if (!line.empty()) lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace pb
