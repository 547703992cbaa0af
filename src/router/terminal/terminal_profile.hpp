// SPDX-License-Identifier: Apache-2.0
#pragma once
// The shell profile a debug terminal's shell reads on start (through ENV),
// and the launcher script placed beside it.

#include <string>
#include <string_view>

#include "router/apps/installed_app.hpp"

namespace pb {

// Exports PB_APP_ID, PB_APP_VERSION, PB_APP_IP and PB_LEVEL, sets the
// prompt, defines the pb-* helpers and prints the banner.
std::string terminalEnv(const InstalledApp& app);

// TEXT as a double-quoted shell word: inside double quotes only the dollar
// sign, backquote, double quote and backslash keep a meaning, so escaping
// those four makes any text a literal.
std::string shellDoubleQuoted(std::string_view text);

inline constexpr std::string_view kTerminalLauncher =
    "#!/bin/sh\ncd /\n. /tmp/.proofbed-profile\nexec /bin/sh -i\n";

}  // namespace pb
