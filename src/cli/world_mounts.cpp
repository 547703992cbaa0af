// SPDX-License-Identifier: Apache-2.0
#include "cli/world_mounts.hpp"

#include <algorithm>
#include <set>
#include <sstream>

namespace pb::cli {

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescaped(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape is decoded only when three octal digits follow the backslash, and the length test
    // keeps those reads inside the field. For \040 the sum is 0*64 + 4*8 + 0 = 32, a space; a
    // backslash without three such digits is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool within(const std::string& path, std::string_view tree) {
  // The slash test stops /etcetera from counting as part of /etc. Indexing at tree.size() is in
  // range because a path that starts with the tree but differs from it must be longer.
  return path == tree || (path.starts_with(tree) && path[tree.size()] == '/');
}

size_t depth(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

}  // namespace

std::vector<PlannedMount> planWorldMounts(std::string_view mountinfo) {
  std::vector<std::string> points;
  std::set<std::string> seen;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // Splitting at whitespace works because spaces inside a path are still escaped here; a line
    // with fewer than five fields is skipped.
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    const std::string path = unescaped(point);
    if (path == "/" || path.empty() || path[0] != '/') continue;
    // /tmp is matched exactly, so a mount below it stays in the plan, while the other four trees
    // are dropped whole.
    if (within(path, "/proc") || within(path, "/sys") || within(path, "/dev") ||
        within(path, "/run") || path == "/tmp") {
      continue;
    }
    if (seen.insert(path).second) points.push_back(path);
  }
  // A parent has fewer slashes than anything beneath it, so sorting by depth puts it first; mounts
  // of equal depth keep their mountinfo order.
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) < depth(b); });
  std::vector<PlannedMount> plan;
  for (auto& path : points) {
    const bool written = within(path, "/etc") || within(path, "/usr") || within(path, "/var");
    plan.push_back({std::move(path), written ? MountView::Overlay : MountView::ReadOnly});
  }
  return plan;
}

}  // namespace pb::cli
