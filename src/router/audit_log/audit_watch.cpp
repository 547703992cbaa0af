// SPDX-License-Identifier: Apache-2.0
#include "router/audit_log/audit_watch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/audit_format.hpp"
#include "common/fs.hpp"
#include "common/json_wire.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "router/audit_log/audit_log.hpp"

namespace pb {

namespace {

constexpr size_t kMaxNotes = 100;

// The shim moves its log aside past 1 MiB: a log longer than this was made
// so by the app, and only its first part is digested, so that no file can
// make a read take long.
constexpr unsigned long long kDigestedBytes = 4ULL << 20;

// The descriptor stays open beside the sighting so that prefixDigest hashes the very file that was
// sighted, even if the path has come to name another.
struct LogFile {
  AuditLogSighting sighting;
  UniqueFd fd;
};

// The app owns the data directory: a link or anything but a regular file
// counts as no log at all.
LogFile readLog(const std::string& path, const std::string& seenAt) {
  LogFile file;
  // Set before anything can fail, because the note about a vanished log quotes the time of the
  // sighting that found none.
  file.sighting.seenAt = seenAt;
  auto fd = fs::openRegularNoFollow(path, O_RDONLY);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return file;
  const auto size = static_cast<unsigned long long>(st.st_size);
  // The full size is recorded even when the digest stops early: a 5 MiB log has size 5 MiB and a
  // digest of its first 4 MiB.
  const std::string digest = hashPrefixHex(fd->get(), std::min(size, kDigestedBytes));
  // A log that cannot be digested counts as absent, so a present sighting never holds an empty
  // digest.
  if (digest.empty()) return file;
  file.sighting = {true, st.st_dev, st.st_ino, size, digest, seenAt};
  file.fd = std::move(*fd);
  return file;
}

std::string prefixDigest(const LogFile& file, unsigned long long size) {
  if (!file.sighting.present || file.sighting.size < size) return "";
  // Must cap the length just as readLog does, or the digests of an unchanged long log would
  // differ.
  return hashPrefixHex(file.fd.get(), std::min(size, kDigestedBytes));
}

// loadState reads these keys back by name, so the two have to change together.
json::Ordered toJson(const AuditLogSighting& s) {
  json::Ordered o;
  o["present"] = s.present;
  o["dev"] = s.dev;
  o["ino"] = s.ino;
  o["size"] = s.size;
  o["digest"] = s.digest;
  o["seen_at"] = s.seenAt;
  return o;
}

AuditWatchState loadState(const std::string& path) {
  AuditWatchState state;
  const auto text = fs::readRegularNoFollow(path);
  // Without a readable JSON object the state stays as constructed, so the first watch of an app
  // needs no file.
  if (!text) return state;
  const auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return state;
  if (const json::Map* last = json::findKey(*doc, "last"); last && last->is_object()) {
    json::read(*last, "present", state.last.present);
    long long n = 0;
    json::read(*last, "dev", n);
    state.last.dev = static_cast<unsigned long long>(n);
    json::read(*last, "ino", n);
    state.last.ino = static_cast<unsigned long long>(n);
    json::read(*last, "size", n);
    state.last.size = static_cast<unsigned long long>(n);
    json::read(*last, "digest", state.last.digest);
    json::read(*last, "seen_at", state.last.seenAt);
  }
  json::read(*doc, "cleared_at", state.clearedAt);
  json::read(*doc, "notes", state.notes);
  return state;
}

// Creates only the last directory of the path, and one that already exists is fine, so the result
// of mkdir is not looked at.
void saveState(const std::string& traceDir, const AuditWatchState& state) {
  json::Ordered doc;
  doc["last"] = toJson(state.last);
  doc["cleared_at"] = state.clearedAt;
  doc["notes"] = state.notes;
  ::mkdir(traceDir.c_str(), 0700);
  (void)fs::writeFileNoFollow(traceDir + "/" + kAuditWatchName, json::indented(doc), 0600);
}

}  // namespace

std::optional<std::string> auditLogChange(const AuditLogSighting& before,
                                          const AuditLogSighting& now, const std::string& nowPrefix,
                                          const AuditLogSighting& oldGeneration,
                                          const std::string& oldPrefix) {
  // With no log seen last time there is nothing to compare, so a log that appears for the first
  // time gives no note.
  if (!before.present) return std::nullopt;
  if (!now.present) {
    return fmt::format("audit log vanished: {} bytes seen at {}, no log at {}", before.size,
                       before.seenAt, now.seenAt);
  }
  if (now.dev != before.dev || now.ino != before.ino) {
    // Moving a file aside keeps its inode. If inode 7 was seen with 900 bytes and the log is now
    // inode 9, there is no note as long as .old is inode 7 and its first 900 bytes have the same
    // digest.
    const bool rotated = oldGeneration.present && oldGeneration.dev == before.dev &&
                         oldGeneration.ino == before.ino && oldPrefix == before.digest;
    if (rotated) return std::nullopt;
    return fmt::format(
        "audit log replaced: the log of {} bytes seen at {} is neither the log nor its previous "
        "generation at {}",
        before.size, before.seenAt, now.seenAt);
  }
  // Tested before the digest, because prefixDigest gives an empty text for a file shorter than
  // before, which would otherwise be reported as rewritten.
  if (now.size < before.size) {
    return fmt::format("audit log shrank from {} to {} bytes between {} and {}", before.size,
                       now.size, before.seenAt, now.seenAt);
  }
  // Appending leaves the earlier bytes alone: a log grown from 900 to 1200 bytes passes if its
  // first 900 still give the stored digest.
  if (nowPrefix != before.digest) {
    return fmt::format("audit log rewritten: the {} bytes seen at {} were changed by {}",
                       before.size, before.seenAt, now.seenAt);
  }
  return std::nullopt;
}

AuditWatchState watchAuditLog(const std::string& dataDir, const std::string& traceDir,
                              timetext::TimePoint now) {
  const std::string statePath = traceDir + "/" + kAuditWatchName;
  AuditWatchState state = loadState(statePath);
  const std::string seenAt = timetext::utcSeconds(now);
  const LogFile current = readLog(dataDir + "/" + audit::kLogName, seenAt);
  const LogFile old = readLog(dataDir + "/" + audit::kLogName + audit::kOldSuffix, seenAt);
  // Both prefixes are measured by the size of the previous sighting, so this has to run before
  // state.last is replaced below.
  if (auto note =
          auditLogChange(state.last, current.sighting, prefixDigest(current, state.last.size),
                         old.sighting, prefixDigest(old, state.last.size))) {
    state.notes.push_back(std::move(*note));
    // A 101st note pushes out the oldest.
    if (state.notes.size() > kMaxNotes) state.notes.erase(state.notes.begin());
  }
  // Replaced even when a note was made, so the next read compares with the changed log and does
  // not report the same change again.
  state.last = current.sighting;
  saveState(traceDir, state);
  return state;
}

void noteAuditLogCleared(const std::string& dataDir, const std::string& traceDir,
                         timetext::TimePoint now) {
  AuditWatchState state = loadState(traceDir + "/" + kAuditWatchName);
  // Has to run after the log was cleared: a sighting taken earlier would make the next watch
  // report the clearing as a change. Notes already made are kept.
  state.last = readLog(dataDir + "/" + audit::kLogName, timetext::utcSeconds(now)).sighting;
  state.clearedAt = timetext::utcSeconds(now);
  saveState(traceDir, state);
}

}  // namespace pb
