/*
 * Writes the record of an app's start to its audit log and reads log lines back. writeStartAudit
 * appends what startRecord builds as one line of JSON; readAuditLines collects lines from the
 * older and the current log. A line can be parsed in two ways: parseAuditEntry is lenient and
 * keeps what it cannot read as raw text, parseAuditRec is strict and yields nothing. Each parsed
 * form has its own toJson.
 */
#include "router/audit/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "router/apps/app_layout.hpp"
#include "router/audit/tail_file.hpp"

namespace pb {

json::Map startRecord(const StartAudit& start, const std::string& utcTime) {
  json::Map record;
  record["app"] = start.appID;
  record["args"] = start.args;
  record["caps"] = start.caps;
  record["cmd"] = start.command;
  record["launcher"] = start.launcher;
  record["name"] = start.appID;
  record["perms"] = json::listOrNull(start.perms);
  record["reason"] = "sandbox application start";
  record["result"] = "granted";
  // assessAuditLevel collects this value from records of type "start". It equals kDeviceLevel, so
  // the two have to change together.
  record["tested_level"] = 2;
  record["ts"] = utcTime;
  record["type"] = "start";
  return record;
}

// Best effort: when the log cannot be opened the record is dropped and the caller is not told.
void writeStartAudit(const std::string& appsDir, const StartAudit& start, int uid) {
  const std::string path = AppLayout(appsDir, start.appID).auditLog();
  auto fd = fs::openAppendNoFollow(path, 0644);
  if (!fd) return;
  // Built whole, newline included, and handed over in one write, so there is no gap between text
  // and newline for another writer's record to fall into.
  const std::string line =
      json::compact(startRecord(start, timetext::utcSeconds(timetext::now()))) + "\n";
  (void)::write(fd->get(), line.data(), line.size());
  // The shim appends to this log as the app's user, so the file has to belong to that uid; the
  // group gets the same number. Only an interrupted call is repeated, and a uid of 0 or below
  // leaves the owner alone.
  if (uid > 0) {
    while (::fchown(fd->get(), uid, uid) != 0 && errno == EINTR) {
    }
  }
}

// Always returns an entry. A line that is not a JSON object is kept in `raw` with the result
// "unknown"; in an object, a field of the wrong type is passed over and keeps its default.
AuditEntry parseAuditEntry(const std::string& app, const std::string& line) {
  AuditEntry entry;
  entry.app = app;
  const auto doc = json::parse(line);
  if (!doc || !doc->is_object()) {
    entry.raw = text::trimSpace(line);
    entry.result = "unknown";
    return entry;
  }
  const auto str = [&](const char* key, std::string& out) {
    if (auto it = doc->find(key); it != doc->end() && it->is_string()) out = it->get<std::string>();
  };
  str("ts", entry.ts);
  str("cmd", entry.cmd);
  str("result", entry.result);
  str("reason", entry.reason);
  // A fractional number is cut toward zero: 1.9 becomes 1.
  if (auto it = doc->find("exit"); it != doc->end() && it->is_number()) {
    entry.exit =
        it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
  }
  // Elements that are not strings are skipped, so ["a", 1, "b"] gives a and b. Without an array
  // `args` stays unset, which toJson writes as null, unlike an empty list.
  if (auto it = doc->find("args"); it != doc->end() && it->is_array()) {
    std::vector<std::string> args;
    for (const auto& a : *it) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
    entry.args = std::move(args);
  }
  return entry;
}

json::Ordered toJson(const AuditEntry& e) {
  json::Ordered o;
  o["app"] = e.app;
  o["ts"] = e.ts;
  o["cmd"] = e.cmd;
  o["args"] = e.args ? json::Ordered(*e.args) : json::Ordered(nullptr);
  o["result"] = e.result;
  o["reason"] = e.reason;
  o["exit"] = e.exit;
  if (!e.raw.empty()) o["raw"] = e.raw;
  return o;
}

std::optional<AuditRec> parseAuditRec(const std::string& line) {
  const auto doc = json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  AuditRec rec;
  // A known key holding the wrong type drops the whole line.
  long long tested = 0;
  // The braces run every read before the loop looks at the first result, so `rec` may be partly
  // filled when one fails; it is then discarded.
  for (auto read :
       {json::readStrict(*doc, "ts", rec.ts), json::readStrict(*doc, "cmd", rec.cmd),
        json::readStrict(*doc, "args", rec.args), json::readStrict(*doc, "result", rec.result),
        json::readStrict(*doc, "reason", rec.reason), json::readStrict(*doc, "exit", rec.exit),
        json::readStrict(*doc, "type", rec.type), json::readStrict(*doc, "caps", rec.caps),
        json::readStrict(*doc, "perms", rec.perms),
        json::readStrict(*doc, "tested_level", tested)}) {
    if (!read) return std::nullopt;
  }
  // `tested` is 0 both for a recorded 0 and for a missing key, so the key itself is looked up to
  // tell them apart.
  if (const json::Map* v = json::findKey(*doc, "tested_level"); v && !v->is_null()) {
    rec.testedLevel = tested;
  }
  return rec;
}

json::Ordered toJson(const AuditRec& r) {
  json::Ordered o;
  o["ts"] = r.ts;
  o["cmd"] = r.cmd;
  o["args"] = json::listOrNull(r.args);
  o["result"] = r.result;
  o["reason"] = r.reason;
  o["exit"] = r.exit;
  if (!r.type.empty()) o["type"] = r.type;
  if (!r.caps.empty()) o["caps"] = r.caps;
  if (!r.perms.empty()) o["perms"] = r.perms;
  if (r.testedLevel) o["tested_level"] = *r.testedLevel;
  return o;
}

// The older log comes first, which gives the oldest-first order assessAuditLevel needs to find the
// latest level. Each file has its own limit, and blank pieces are dropped after trimming.
std::vector<std::string> readAuditLines(const std::string& dataDir, size_t oldPieces,
                                        size_t currentPieces) {
  std::vector<std::string> lines;
  for (const auto& [name, pieces] :
       {std::pair{kAuditLogOldName, oldPieces}, std::pair{kAuditLogName, currentPieces}}) {
    for (auto& piece : tailFile(dataDir + "/" + name, pieces)) {
      std::string line = text::trimSpace(piece);
      if (!line.empty()) lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace pb
