// SPDX-License-Identifier: Apache-2.0
#include "shim/audit_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/audit_format.hpp"
#include "common/error.hpp"
#include "common/json_wire.hpp"
#include "common/unique_fd.hpp"

namespace pb::shim {

std::string auditLine(const AuditEntry& entry) {
  json::Ordered record = json::Ordered::object();
  record[audit::kKeyTs] = entry.ts;
  record[audit::kKeyCmd] = entry.cmd;
  json::Ordered args = json::Ordered::array();
  for (const auto& arg : entry.args) args.push_back(arg);
  record[audit::kKeyArgs] = std::move(args);
  record[audit::kKeyResult] = entry.result;
  record[audit::kKeyReason] = entry.reason;
  if (entry.exit != 0) record[audit::kKeyExit] = entry.exit;
  std::string line = json::compact(record);
  line += '\n';
  return line;
}

void rotateIfLarge(const std::string& path) {
  // lstat: a link planted in place of the log is neither measured through nor
  // moved; the open below refuses it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size <= audit::kRotateBytes) {
    return;
  }
  const std::string old = path + audit::kOldSuffix;
  ::unlink(old.c_str());
  ::rename(path.c_str(), old.c_str());
}

std::optional<std::string> writeAudit(const std::string& path, const AuditEntry& entry) {
  rotateIfLarge(path);
  // The log sits in the app's writable data directory. O_NOFOLLOW keeps a
  // planted symbolic link from redirecting the record to another file, and
  // O_NONBLOCK keeps a planted FIFO from hanging the shim; both are refused.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     audit::kFileMode));
  if (!fd) return "open " + path + ": " + errnoText(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return "stat " + path + ": " + errnoText(errno);
  if (!S_ISREG(st.st_mode)) return "open " + path + ": not a regular file";
  const std::string line = auditLine(entry);
  // One write on an O_APPEND descriptor: concurrent shims never interleave
  // inside a line.
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return "write " + path + ": " + errnoText(errno);
  if (static_cast<size_t>(n) != line.size()) return "write " + path + ": short write";
  return std::nullopt;
}

}  // namespace pb::shim
