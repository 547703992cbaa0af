// SPDX-License-Identifier: Apache-2.0
#include "common/error.hpp"

#include <cstring>

namespace pb {

std::string errnoText(int err) {
  // The texts are shown to operators next to our own lower-case messages.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

Error sysError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, errnoText(err)));
}

}  // namespace pb
