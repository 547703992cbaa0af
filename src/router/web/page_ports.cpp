// SPDX-License-Identifier: Apache-2.0
#include "router/web/page_ports.hpp"

#include "common/fs.hpp"
#include "common/json_wire.hpp"

namespace pb {

// Chooses page ports and keeps their order of use in a JSON file. pickPagePort reads the order
// that PortHistory::use maintains: with range 9000-9002, 9000 held and a history of 9002, 9001, no
// port is unused and 9002 is picked as the older.
std::optional<int> pickPagePort(const PortRange& range, const std::set<int>& held,
                                const std::vector<int>& lastUsed) {
  const std::set<int> used(lastUsed.begin(), lastUsed.end());
  for (int port = range.first; port <= range.last; ++port) {
    if (!held.contains(port) && !used.contains(port)) return port;
  }
  for (const int port : lastUsed) {
    if (port >= range.first && port <= range.last && !held.contains(port)) return port;
  }
  return std::nullopt;
}

PortHistory::PortHistory(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  const auto text = fs::readFile(path_);
  if (!text) return;
  const auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return;
  const auto list = doc->find("last_used");
  if (list == doc->end() || !list->is_array()) return;
  for (const auto& item : *list) {
    if (!item.is_number_integer()) continue;
    const auto port = item.get<long long>();
    // Loading goes through use without saving, so reading does not rewrite the file, and a list of
    // 9001, 9002, 9001 becomes 9002, 9001.
    if (port > 0 && port <= 65535) use(static_cast<int>(port), false);
  }
}

void PortHistory::use(int port) { use(port, true); }

void PortHistory::use(int port, bool save) {
  // Erasing first keeps each port in the list once, at its latest use.
  std::erase(lastUsed_, port);
  lastUsed_.push_back(port);
  if (!save || path_.empty()) return;
  json::Ordered doc;
  doc["last_used"] = lastUsed_;
  // Side work: a write that fails leaves the ports let go since the last
  // one looking unused.
  (void)fs::writeFileAtomic(path_, json::indented(doc));
}

}  // namespace pb
