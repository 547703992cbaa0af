// SPDX-License-Identifier: Apache-2.0
#include "router/apps/pid_file.hpp"

#include <charconv>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace pb {

std::optional<long> readPidFile(const std::string& path) {
  const auto content = fs::readRegularNoFollow(path);
  if (!content) return std::nullopt;
  const std::string digits = text::trimSpace(*content);
  long pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // "12a" stops at the "a" and gives 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return pid;
}

}  // namespace pb
