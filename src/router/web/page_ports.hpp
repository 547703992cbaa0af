// SPDX-License-Identifier: Apache-2.0
#pragma once
// Which page port an app is given. A browser keeps what it holds for an
// origin (storage, cached scripts, permissions) after the app that served
// there is gone, so a port let go is handed out again as late as the range
// allows: ports never used first, lowest first, then the one let go longest
// ago. The order in which ports were last used outlives the router.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "router/config.hpp"

namespace pb {

// The port for a new app: in RANGE, not HELD, least recently used by
// LAST_USED (least recent first; ports never used are not in it).
std::optional<int> pickPagePort(const PortRange& range, const std::set<int>& held,
                                const std::vector<int>& lastUsed);

// The order in which ports were last used, in a file of its own
// ({"last_used": [...]}, least recent first). A missing or damaged file
// counts as no port used yet.
class PortHistory {
 public:
  // PATH empty: kept in memory only.
  explicit PortHistory(std::string path);

  const std::vector<int>& lastUsed() const { return lastUsed_; }
  // PORT is used now (given to an app, or let go by one): it becomes the
  // most recent, and the file is written again.
  void use(int port);

 private:
  void use(int port, bool save);

  std::string path_;
  std::vector<int> lastUsed_;
};

}  // namespace pb
