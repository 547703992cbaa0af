// SPDX-License-Identifier: Apache-2.0
#include "shim/shim.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/audit_format.hpp"
#include "common/time_text.hpp"
#include "shim/audit_writer.hpp"
#include "shim/decision.hpp"
#include "shim/real_program.hpp"
#include "shim/shim_config.hpp"

namespace pb::shim {

namespace {

void overrideFrom(const char* variable, std::string& setting) {
  const char* value = std::getenv(variable);
  if (value && *value) setting = value;
}

// Continues after a partial write and retries an interrupted one; on other failures the rest is
// dropped and the caller is not told.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void writeAll(int fd, const std::string& text) { writeAll(fd, text.data(), text.size()); }

void record(const Settings& settings, AuditEntry entry) {
  if (auto failure = writeAudit(settings.auditLog, entry)) {
    writeAll(STDERR_FILENO,
             "pb-shim: writeAudit " + settings.auditLog + " failed: " + *failure + "\n");
  }
}

}  // namespace

Settings settingsFromEnvironment() {
  Settings settings;
  overrideFrom("PB_SHIM_REAL_DIR", settings.realDir);
  overrideFrom("PB_SHIM_AUDIT_LOG", settings.auditLog);
  overrideFrom("PB_SHIM_CONFIG", settings.configPath);
  return settings;
}

std::string invokedName(const char* programPath) {
  // The last element of the path, as a base-name rule takes it: trailing
  // slashes do not count, and a path of slashes alone names "/".
  std::string_view path = programPath ? programPath : "";
  // A null or empty program path gives ".", while "/usr/bin/ip/" gives "ip".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return std::string(path);
}

int runShim(int argc, char** argv) {
  const Settings settings = settingsFromEnvironment();
  const ShimConfig config = loadConfig(settings.configPath.c_str());

  const std::string name = invokedName(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args;
  args.reserve(argc > 1 ? static_cast<size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  AuditEntry entry;
  entry.ts = timetext::localNano(timetext::now());
  // The command, arguments and reason in an entry are views, so name, args and the reason strings
  // must stay alive until record returns.
  entry.cmd = name;
  entry.args = args;

  const Decision decision = decideAction(config, name, args);
  switch (decision.action) {
    case Action::Block: {
      entry.result = audit::kBlocked;
      entry.reason = decision.reason;
      entry.exit = 1;
      record(settings, entry);
      writeAll(STDERR_FILENO, name + ": blocked by Proofbed: " + decision.reason + "\n");
      return 1;
    }
    case Action::Fake: {
      entry.result = audit::kFaked;
      entry.reason = decision.reason;
      // The exit field stays 0 here, and auditLine leaves a zero exit out of the record.
      record(settings, entry);
      return 0;
    }
    case Action::Execute:
      break;
  }

  std::string real = settings.realDir;
  if (real.empty() || real.back() != '/') real += '/';
  real += name;
  // A decision to execute still ends as a faked success when the program is not there; the reason
  // then wraps the original one, as in "real binary missing (default passthrough)".
  if (!realProgramExists(real)) {
    const std::string reason = "real binary missing (" + decision.reason + ")";
    entry.result = audit::kFaked;
    entry.reason = reason;
    record(settings, entry);
    return 0;
  }
  const RealOutcome outcome = runRealProgram(real, args);
  // Ignored only now, so the child started with the caller's disposition: a
  // caller that closed our output must not cost the record.
  ::signal(SIGPIPE, SIG_IGN);
  writeAll(STDOUT_FILENO, outcome.output);
  entry.result = audit::kExecuted;
  entry.reason = decision.reason;
  entry.exit = outcome.status;
  record(settings, entry);
  return outcome.status;
}

}  // namespace pb::shim
