// SPDX-License-Identifier: Apache-2.0
#pragma once
// The shim's whole run: settings, configuration, decision, action, record.

#include <string>

#include "common/audit_format.hpp"

namespace pb::shim {

struct Settings {
  std::string realDir = "/usr/lib/pb-shim/real";
  std::string auditLog = audit::kSandboxLogPath;
  std::string configPath = "/usr/lib/pb-shim/config.json";
};

// A variable overrides its default only when set and not empty.
Settings settingsFromEnvironment();

// The invoked name: the last element of the program path.
std::string invokedName(const char* programPath);

// Handles one call and returns the status to exit with (-1 for a child ended
// by a signal, which the caller sees as 255).
int runShim(int argc, char** argv);

}  // namespace pb::shim
