// SPDX-License-Identifier: Apache-2.0
#pragma once
// pb-sign: the developers' and the publisher's signing tool.

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace pb::sign {

// Where the publisher's own installation keeps its stamping script.
inline constexpr const char* kDefaultStampScript = "/opt/corvane/appmarket/stamp_manifest.sh";

// Dispatches on the first argument (the program name already removed) and
// returns the exit status.
int run(std::vector<std::string> args);

// The usage text (ends with a newline; printed without one of its own).
std::string usageText();

// The first that exists of: $STAMP_MANIFEST, the default location,
// ./stamp_manifest.sh, ../stamp_manifest.sh.
std::optional<std::string> findStampScript(const char* envValue,
                                           const std::string& defaultPath = kDefaultStampScript);

// Every named permission must be known and of tier host:
// "未知权限: NAME", "host-claim 只能授 host 档权限，NAME 是 TIER 档".
Status checkHostGrants(const std::vector<std::string>& names);

int cmdManifest(const std::vector<std::string>& args);
int cmdResign(const std::vector<std::string>& args, const std::optional<std::string>& stampScript);
int cmdHostClaim(const std::vector<std::string>& args);

}  // namespace pb::sign
