// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a debug terminal needs in place before its server starts: the app's
// output log exposed as /data/proofbed-app.log, and the shell profile and
// launcher in the sandbox's /tmp. Both places are writable by the app, so
// nothing there is reached through a link it planted: an entry of the name
// is removed and the new one created exclusively, relative to a directory
// opened without following links.

#include <string>

#include "common/error.hpp"
#include "router/apps/app_layout.hpp"

namespace pb {

struct TerminalFilesError {
  // The step that failed, as the open answer names it: "expose application
  // log", "prepare terminal profile" or "prepare terminal launcher".
  std::string step;
  Error error;
};

std::expected<void, TerminalFilesError> prepareTerminalFiles(const AppLayout& layout,
                                                             const std::string& profile);

}  // namespace pb
